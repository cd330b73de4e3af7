// The engine's argument vector: engine path, plug-in mode options, the start
// command with its target, the game and its extra directories, the manifest.
//
// Every page text passes through cleanarg, so it can neither begin an option
// or console command of its own nor carry a command separator, quote or line
// break. There is deliberately no way for a page to put a "+password" start
// command on the command line: a password reaches only a running engine,
// through the "password" property.
#include "plugin/plug_cmdline.h"

#include <cstdlib>
#include <cstring>

#include "plugin/plug_install.h"
#include "sys/com_parse.h"
#include "sys/con_log.h"

char *cleanarg(char *text)
{
    // Bytes 1-32 and 128-255 (signed char at most 32) lead the text away.
    while (*text && static_cast<signed char>(*text) <= 32)
        text++;
    if (*text == '+' || *text == '-')
        return strdup("badarg");
    for (char *c = text; *c; c++) {
        auto byte = static_cast<unsigned char>(*c);
        if (*c == '\n' || *c == ';' || *c == '"' || (byte >= 1 && byte <= 31))
            *c = '?';
    }
    return strdup(text);
}

namespace {

// Places entries while there is room; a placement that finds the vector full
// is skipped. A failed allocation is remembered and fails the whole vector,
// since every counted entry must be a text.
struct argvbuilder_t {
    char **argv;
    int capacity;
    int count;
    bool outofmemory;
};

// Takes ownership of an allocated entry (null means the allocation failed).
void Plug_PlaceOwned(argvbuilder_t *b, char *entry)
{
    if (!entry) {
        b->outofmemory = true;
        return;
    }
    if (b->count >= b->capacity) {
        free(entry);
        return;
    }
    b->argv[b->count++] = entry;
}

void Plug_Place(argvbuilder_t *b, const char *text)
{
    if (b->count >= b->capacity)
        return;
    Plug_PlaceOwned(b, strdup(text));
}

// A page text is cleaned only when it is actually placed, as cleanarg
// rewrites the context's own copy.
void Plug_PlaceClean(argvbuilder_t *b, char *text)
{
    if (b->count >= b->capacity)
        return;
    Plug_PlaceOwned(b, cleanarg(text));
}

const char *Plug_LaunchWord(int launchmode)
{
    switch (launchmode) {
    case LAUNCH_STREAM:
        return "+qtvplay";
    case LAUNCH_JOIN:
        return "+join";
    case LAUNCH_MAP:
        return "+map";
    default:
        return nullptr;
    }
}

struct gameoption_t {
    const char *word;
    const char *option;
};

const gameoption_t plug_gameoptions[] = {
    {"q1", "-quake"},       {"qw", "-quake"},          {"quake", "-quake"}, {"q2", "-q2"},
    {"quake2", "-q2"},      {"q3", "-q3"},             {"quake3", "-q3"},   {"hl", "-halflife"},
    {"halflife", "-halflife"}, {"h2", "-hexen2"},      {"hexen2", "-hexen2"}, {"nex", "-nexuiz"},
    {"nexuiz", "-nexuiz"},
};

// The game's extra directories a page may name. A long "game" must never
// push the fixed options after it ("-usehome", "-manifest") off the end of
// the vector: the words are placed only as whole "-addbasegame" pairs, only
// while the entries kept for what follows still fit, and no more than this
// many of them (no game needs more; the rest of the text is not read).
#define PLUG_MAX_GAME_DIRS 16

// 1 when a pair of entries fits with the given number kept free behind it.
bool Plug_PairFits(const argvbuilder_t *b, int reserve)
{
    return b->count + 2 + reserve <= b->capacity;
}

// Places the game's options; reserve entries are kept free for the fixed
// options that follow.
void Plug_PlaceGame(argvbuilder_t *b, const char *game, int reserve)
{
    char token[256];
    const char *pos = COM_ParseType(game, token, sizeof(token), nullptr);
    if (!pos || !token[0]) {
        Plug_Place(b, "-quake");
    } else {
        const char *option = nullptr;
        for (const gameoption_t &row : plug_gameoptions) {
            if (!strcmp(token, row.word)) {
                option = row.option;
                break;
            }
        }
        if (option) {
            Plug_Place(b, option);
        } else if (Plug_PairFits(b, reserve)) {
            Plug_Place(b, "-basegame");
            Plug_PlaceClean(b, token);
        }
    }
    for (int dirs = 0; pos && dirs < PLUG_MAX_GAME_DIRS && Plug_PairFits(b, reserve); dirs++) {
        pos = COM_ParseType(pos, token, sizeof(token), nullptr);
        if (!pos)
            break;
        Plug_Place(b, "-addbasegame");
        Plug_PlaceClean(b, token);
    }
}

}  // namespace

void Plug_FreeCommandline(char **argv, int n)
{
    for (int i = 0; i < n; i++) {
        free(argv[i]);
        argv[i] = nullptr;
    }
}

int Plug_GenCommandline(pluginctx_t *ctx, char **argv, int capacity)
{
    if (capacity <= 0)
        return 0;

    char path[1024];
    char basedir[1024];
    path[0] = 0;
    basedir[0] = 0;
    // Taken before the context lock: the lookup takes globalmutex and may
    // wait for a finished download's worker.
    int downloaded = Plug_GetBinaryName(path, sizeof(path), basedir, sizeof(basedir));
    if (!path[0]) {
        Con_Printf("No engine to start yet: it is being downloaded, or cannot be installed (see above)\n");
        return 0;
    }

    argvbuilder_t b = {argv, capacity, 0, false};
    Plug_Place(&b, path);
    if (downloaded)
        Plug_Place(&b, "-autoupdate");
    Plug_Place(&b, "-plugin");

    // The page's texts are read, and rewritten by cleanarg, under the context
    // lock, which the property handlers hold while they change them.
    Plug_LockPlugin(ctx, 1);
    const char *word = Plug_LaunchWord(ctx->launchmode);
    if (word) {
        Plug_Place(&b, word);
        Plug_PlaceClean(&b, ctx->launchtarget);
    }
    Plug_PlaceGame(&b, ctx->game, ctx->manifesturl ? 3 : 1);
    Plug_Place(&b, "-usehome");
    if (ctx->manifesturl) {
        Plug_Place(&b, "-manifest");
        Plug_PlaceClean(&b, ctx->manifesturl);
    }
    Plug_LockPlugin(ctx, 0);

    if (b.outofmemory) {
        Con_Printf("Out of memory building the engine command line\n");
        Plug_FreeCommandline(argv, b.count);
        return 0;
    }
    return b.count;
}

namespace {

// Appends text so the buffer never holds more than size - 1 characters; the
// last byte is set to the terminator after every append.
void Plug_Append(char *buffer, int size, const char *text)
{
    size_t have = strlen(buffer);
    size_t room = static_cast<size_t>(size) - 1;
    if (have < room) {
        size_t take = strlen(text);
        if (take > room - have)
            take = room - have;
        memcpy(buffer + have, text, take);
        buffer[have + take] = 0;
    }
    buffer[size - 1] = 0;
}

}  // namespace

int Plug_GenCommandlineString(pluginctx_t *ctx, char *buffer, int size)
{
    char *argv[PLUG_MAX_ARGS];
    int n = Plug_GenCommandline(ctx, argv, PLUG_MAX_ARGS);
    if (!n)
        return 0;
    for (int i = 0; i < n; i++) {
        if (size > 0) {
            bool quote = !argv[i][0] || strchr(argv[i], ' ') || strchr(argv[i], '\t');
            if (quote)
                Plug_Append(buffer, size, "\"");
            Plug_Append(buffer, size, argv[i]);
            if (quote)
                Plug_Append(buffer, size, "\"");
            Plug_Append(buffer, size, " ");
        }
    }
    Plug_FreeCommandline(argv, n);
    return 1;
}
