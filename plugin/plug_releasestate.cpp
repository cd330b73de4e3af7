// The release state is a few lines of our own making, read back strictly:
// a file that is not exactly what Plug_WriteReleaseState writes counts as no
// state at all. That loses what was accepted (the next description is taken
// as the first), which a state folder the engine cannot write makes a
// matter of disk faults only.
#include "plugin/plug_releasestate.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "plugin/plug_durable.h"
#include "plugin/plug_statefile.h"
#include "sys/q_string.h"

namespace {

const char plug_statemark[] = "kivarena-release 1";
constexpr int PLUG_STATE_MAX = 4096;

bool Plug_CleanValue(const char *text)
{
    for (const char *c = text; *c; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    }
    return true;
}

// The value after "name " on a line of its own, or null.
char *Plug_StateValue(char *line, const char *name)
{
    size_t len = strlen(name);
    if (strncmp(line, name, len) || line[len] != ' ')
        return nullptr;
    return line + len + 1;
}

}  // namespace

int Plug_WriteReleaseState(int statefd, const plugreleasestate_t *state)
{
    if (!Plug_CleanValue(state->etag) || !Plug_CleanValue(state->lastmodified))
        return 0;
    char text[PLUG_STATE_MAX];
    int len = Q_snprintfz(text, sizeof(text), "%s\n", plug_statemark);
    if (state->hasaccepted) {
        const plugrelease_t &a = state->accepted;
        len += Q_snprintfz(text + len, sizeof(text) - len,
                           "accepted %" PRIu64 " %" PRIu64 " %" PRIu64 " %s %" PRId64 " %s\n", a.version, a.minimum,
                           a.size, a.sha256, a.expires, a.url);
    }
    if (state->hasinstalled)
        len += Q_snprintfz(text + len, sizeof(text) - len, "installed %" PRIu64 " %s\n", state->installedversion,
                           state->installedsha256);
    len += Q_snprintfz(text + len, sizeof(text) - len, "etag %s\nlastmodified %s\n", state->etag, state->lastmodified);
    if (len >= PLUG_STATE_MAX - 1)
        return 0;
    return Plug_WriteDurably(statefd, plug_releasestatename, text, static_cast<size_t>(len), 0600);
}

int Plug_ReadReleaseState(int statefd, plugreleasestate_t *state)
{
    *state = {};
    char text[PLUG_STATE_MAX];
    if (Plug_ReadStateFile(statefd, plug_releasestatename, text, sizeof(text)) <= 0)
        return 0;
    plugreleasestate_t read = {};
    bool marked = false, validators = false;
    char *at = text;
    while (*at) {
        char *lf = strchr(at, '\n');
        if (!lf)
            return 0;
        *lf = 0;
        char *line = at;
        at = lf + 1;
        char *v;
        if (!marked) {
            if (strcmp(line, plug_statemark))
                return 0;
            marked = true;
        } else if ((v = Plug_StateValue(line, "accepted")) && !read.hasaccepted) {
            plugrelease_t &a = read.accepted;
            char sha[65];
            int urlat = 0;
            if (sscanf(v, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %64s %" SCNd64 " %n", &a.version, &a.minimum, &a.size,
                       sha, &a.expires, &urlat) != 5 ||
                !urlat || strlen(v + urlat) >= sizeof(a.url) || !v[urlat] || strlen(sha) != 64)
                return 0;
            memcpy(a.sha256, sha, sizeof(sha));
            Q_strncpyz(a.url, v + urlat, sizeof(a.url));
            read.hasaccepted = 1;
        } else if ((v = Plug_StateValue(line, "installed")) && !read.hasinstalled) {
            char sha[65];
            if (sscanf(v, "%" SCNu64 " %64s", &read.installedversion, sha) != 2 || strlen(sha) != 64)
                return 0;
            memcpy(read.installedsha256, sha, sizeof(sha));
            read.hasinstalled = 1;
        } else if ((v = Plug_StateValue(line, "etag")) && !validators) {
            Q_strncpyz(read.etag, v, sizeof(read.etag));
        } else if ((v = Plug_StateValue(line, "lastmodified")) && !validators) {
            Q_strncpyz(read.lastmodified, v, sizeof(read.lastmodified));
            validators = true;
        } else {
            return 0;
        }
    }
    if (!marked)
        return 0;
    *state = read;
    return 1;
}
