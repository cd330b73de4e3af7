#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin/plug_cmdline.h"
#include "plugin_fixture.h"

namespace {

using kivtest::EngineHome;

// "@" in an expected vector stands for the installed engine's path.
struct CmdlineCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char *name;
    std::function<void(pluginctx_t *)> setup;
    // The number of slots the builder is told it may fill; the test allocates one more.
    int capacity;
    std::vector<std::string> expected;
};

// Numbering starts at 0, so Words("w", 2) gives w0 and w1, and a count of 0 gives an empty vector.
std::vector<std::string> Words(const std::string &prefix, int count)
{
    std::vector<std::string> words;
    for (int i = 0; i < count; i++)
        words.push_back(prefix + std::to_string(i));
    return words;
}

// The old string goes to free, so game must hold either null or a string from malloc or strdup,
// never a literal.
void SetGame(pluginctx_t *ctx, const std::string &game)
{
    free(ctx->game);
    ctx->game = strdup(game.c_str());
}

// The target is copied into storage the context already has, so unlike SetGame nothing is
// allocated or freed here.
void SetLaunch(pluginctx_t *ctx, int mode, const char *target)
{
    ctx->launchmode = mode;
    strcpy(ctx->launchtarget, target);
}

// "q1" followed by count further game words w0, w1, ...
std::string ManyWords(int count)
{
    std::string game = "q1";
    for (const std::string &w : Words("w", count))
        game += " " + w;
    return game;
}

// The vector for ManyWords with the given number of its words placed,
// followed by the fixed tail.
std::vector<std::string> ManyWordsExpected(int placed, std::vector<std::string> tail)
{
    // Four entries come before the extra words and each word takes two more. With 16 words and the
    // one-entry tail "-usehome" that makes 4 + 32 + 1 = 37.
    std::vector<std::string> v = {"@", "-autoupdate", "-plugin", "-quake"};
    for (const std::string &w : Words("w", placed)) {
        v.push_back("-addbasegame");
        v.push_back(w);
    }
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// With this manifest the tail is three entries: "-usehome", "-manifest" and "m".
void SetManyWordsAndManifest(pluginctx_t *c, int count)
{
    SetGame(c, ManyWords(count));
    c->manifesturl = strdup("m");
}

// The expected order is path, two fixed options, launch option with target, game options,
// "-usehome", then the manifest pair. Room for the tail is set aside before game words are placed:
// at capacity 10, four leading entries, one pair and a tail of three make 9, and the last slot
// stays empty because a pair needs two. At capacity 5, "mygame" finds one slot free beside
// "-usehome", so its pair is dropped. The launch option differs: at capacity 4 "+map" is placed
// without its value.
const CmdlineCase cmdline_cases[] = {
    {"AsCreated", [](pluginctx_t *) {}, 64, {"@", "-autoupdate", "-plugin", "-quake", "-usehome"}},
    {"MapTargetOfTwoWordsIsOneEntry", [](pluginctx_t *c) { SetLaunch(c, LAUNCH_MAP, "dm4 extra"); }, 64,
     {"@", "-autoupdate", "-plugin", "+map", "dm4 extra", "-quake", "-usehome"}},
    {"Stream", [](pluginctx_t *c) { SetLaunch(c, LAUNCH_STREAM, "1@qtv.example:28000"); }, 64,
     {"@", "-autoupdate", "-plugin", "+qtvplay", "1@qtv.example:28000", "-quake", "-usehome"}},
    {"JoinTargetThatBeginsAnOption", [](pluginctx_t *c) { SetLaunch(c, LAUNCH_JOIN, "  \t+exec evil"); }, 64,
     {"@", "-autoupdate", "-plugin", "+join", "badarg", "-quake", "-usehome"}},
    {"TargetSeparatorsQuotesAndControls", [](pluginctx_t *c) { SetLaunch(c, LAUNCH_JOIN, "a\"b;c\x01\x7f\xe9"); },
     64, {"@", "-autoupdate", "-plugin", "+join", "a?b?c?\x7f\xe9", "-quake", "-usehome"}},
    {"UnknownLaunchModeAddsNothing", [](pluginctx_t *c) { SetLaunch(c, 2, "ignored"); }, 64,
     {"@", "-autoupdate", "-plugin", "-quake", "-usehome"}},
    {"GameInCapitalsIsNotKnown", [](pluginctx_t *c) { SetGame(c, "QUAKE"); }, 64,
     {"@", "-autoupdate", "-plugin", "-basegame", "QUAKE", "-usehome"}},
    {"LaterWordsNeverMapToShortOptions", [](pluginctx_t *c) { SetGame(c, "quake2 ctf quake2"); }, 64,
     {"@", "-autoupdate", "-plugin", "-q2", "-addbasegame", "ctf", "-addbasegame", "quake2", "-usehome"}},
    {"EmptyQuotedFirstWordCountsAsNone", [](pluginctx_t *c) { SetGame(c, "\"\" fortress"); }, 64,
     {"@", "-autoupdate", "-plugin", "-quake", "-addbasegame", "fortress", "-usehome"}},
    {"NullGame", [](pluginctx_t *c) { SetGame(c, ""); free(c->game); c->game = nullptr; }, 64,
     {"@", "-autoupdate", "-plugin", "-quake", "-usehome"}},
    {"GameOfCommentsOnly", [](pluginctx_t *c) { SetGame(c, "  // nothing here"); }, 64,
     {"@", "-autoupdate", "-plugin", "-quake", "-usehome"}},
    {"GameWordsThatBeginOptionsAreRefused", [](pluginctx_t *c) { SetGame(c, "-exec +quit"); }, 64,
     {"@", "-autoupdate", "-plugin", "-basegame", "badarg", "-addbasegame", "badarg", "-usehome"}},
    {"Manifest", [](pluginctx_t *c) { c->manifesturl = strdup("http://cdn.example/m.txt;x"); }, 64,
     {"@", "-autoupdate", "-plugin", "-quake", "-usehome", "-manifest", "http://cdn.example/m.txt?x"}},
    // Game words never push the fixed options off the vector, are placed
    // only as whole pairs, and stop at sixteen extra directories.
    {"ManyGameWordsKeepTheFixedOptions", [](pluginctx_t *c) { SetGame(c, ManyWords(40)); }, 64,
     ManyWordsExpected(16, {"-usehome"})},
    {"VeryLongGameKeepsUsehomeAndManifest", [](pluginctx_t *c) { SetManyWordsAndManifest(c, 12000); }, 64,
     ManyWordsExpected(16, {"-usehome", "-manifest", "m"})},
    {"SmallVectorKeepsTheTailAndNoHalfPair", [](pluginctx_t *c) { SetManyWordsAndManifest(c, 40); }, 10,
     ManyWordsExpected(1, {"-usehome", "-manifest", "m"})},
    {"UnknownFirstGameWithoutRoomIsLeftOut", [](pluginctx_t *c) { SetGame(c, "mygame extra"); }, 5,
     {"@", "-autoupdate", "-plugin", "-usehome"}},
    {"CapacityOne", [](pluginctx_t *) {}, 1, {"@"}},
    {"CapacityThree", [](pluginctx_t *) {}, 3, {"@", "-autoupdate", "-plugin"}},
    {"OptionWithoutRoomForItsValue", [](pluginctx_t *c) { SetLaunch(c, LAUNCH_MAP, "e1m1"); }, 4,
     {"@", "-autoupdate", "-plugin", "+map"}},
};

// Each case gets a new fixture, so edits to one context cannot leak into another. The context is
// declared after the home and is therefore destroyed before it.
class CmdlineTableTest : public ::testing::TestWithParam<CmdlineCase> {
protected:
    void SetUp() override { home_.InstallEngine("#!/bin/sh\n"); }
    EngineHome home_;
    kivtest::RecordingContext rec_;
};

TEST_P(CmdlineTableTest, BuildsTheVector)
{
    const CmdlineCase &c = GetParam();
    c.setup(rec_.ctx());
    // The extra slot starts out null, so an entry written past the capacity would show up there.
    std::vector<char *> argv(static_cast<size_t>(c.capacity) + 1, nullptr);
    int n = Plug_GenCommandline(rec_.ctx(), argv.data(), c.capacity);
    // The entries are copied into strings because they are gone once Plug_FreeCommandline has run.
    std::vector<std::string> got;
    for (int i = 0; i < n; i++)
        got.push_back(argv[static_cast<size_t>(i)]);
    Plug_FreeCommandline(argv.data(), n);

    // The table is built before any home exists, so the engine's path can be filled in only now,
    // on a copy of the case.
    std::vector<std::string> expected = c.expected;
    for (std::string &e : expected) {
        if (e == "@")
            e = home_.installed();
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(argv[static_cast<size_t>(c.capacity)], nullptr) << "no terminating entry is written";
}

INSTANTIATE_TEST_SUITE_P(Cases, CmdlineTableTest, ::testing::ValuesIn(cmdline_cases),
                         [](const ::testing::TestParamInfo<CmdlineCase> &info) { return info.param.name; });

// One context serves the whole table, with SetGame replacing the word each time.
TEST(GameWordsTest, EveryShortNameMapsToItsOption)
{
    const std::pair<const char *, const char *> table[] = {
        {"q1", "-quake"},         {"qw", "-quake"},       {"quake", "-quake"},   {"q2", "-q2"},
        {"quake2", "-q2"},        {"q3", "-q3"},          {"quake3", "-q3"},     {"hl", "-halflife"},
        {"halflife", "-halflife"}, {"h2", "-hexen2"},     {"hexen2", "-hexen2"}, {"nex", "-nexuiz"},
        {"nexuiz", "-nexuiz"},
    };
    EngineHome home;
    home.InstallEngine("#!/bin/sh\n");
    kivtest::RecordingContext rec;
    for (const auto &[word, option] : table) {
        SetGame(rec.ctx(), word);
        char *argv[64];
        int n = Plug_GenCommandline(rec.ctx(), argv, 64);
        // Five entries are the path, "-autoupdate", "-plugin", the game option and "-usehome". A
        // wrong count ends the test here, since argv[3] might not have been filled.
        ASSERT_EQ(n, 5) << word;
        EXPECT_STREQ(argv[3], option) << word;
        Plug_FreeCommandline(argv, n);
    }
}

// The cleaned text stays in the context after the vector is freed, so later readers of
// launchtarget see the question mark and not the quote.
TEST(CmdlineTest, CleanargRewritesTheContextsTargetInPlace)
{
    EngineHome home;
    home.InstallEngine("#!/bin/sh\n");
    kivtest::RecordingContext rec;
    SetLaunch(rec.ctx(), LAUNCH_JOIN, "host\"name");
    char *argv[64];
    int n = Plug_GenCommandline(rec.ctx(), argv, 64);
    Plug_FreeCommandline(argv, n);
    EXPECT_STREQ(rec.ctx()->launchtarget, "host?name");
}

TEST(CmdlineTest, NothingToRunGivesZeroAndTouchesNothing)
{
    EngineHome home;  // no engine installed; the download goes nowhere
    kivtest::RecordingContext rec;
    char *argv[4] = {nullptr, nullptr, nullptr, nullptr};
    kivtest::CaptureFd err(2);
    EXPECT_EQ(Plug_GenCommandline(rec.ctx(), argv, 4), 0);
    EXPECT_NE(err.Finish().find("No engine to start yet: it is being downloaded, or cannot be installed (see above)\n"),
              std::string::npos);
    EXPECT_EQ(argv[0], nullptr);
    EXPECT_EQ(Plug_GenCommandline(rec.ctx(), argv, 0), 0);
}

// Leading blanks, control bytes and bytes from 128 up are skipped before the option check, which
// is why "\x01+x" is still refused. After the first kept character, quotes, semicolons and control
// bytes below 32 turn into question marks, while blanks, 127 and the high bytes stay, even at the
// end.
TEST(CmdlineTest, CleanargOnItsOwn)
{
    const std::pair<std::string, std::string> table[] = {
        {"", ""},
        {"   ", ""},
        {"\xff\x80 x", "x"},  // bytes 128-255 lead away like blanks
        {"-x", "badarg"},
        {"\x01+x", "badarg"},
        {"a\nb\tc;d\"e", "a?b?c?d?e"},
        {"keep\x7f\x80 trailing ", "keep\x7f\x80 trailing "},
    };
    for (const auto &[in, out] : table) {
        // cleanarg takes writable text and may change it, so it gets a copy; its result is a
        // separate allocation that the caller frees.
        std::string text = in;
        char *clean = cleanarg(text.data());
        EXPECT_EQ(std::string(clean), out) << in;
        free(clean);
    }
}

// No engine is installed here, so each test decides whether there is one to find.
class CmdlineStringTest : public ::testing::Test {
protected:
    EngineHome home_;
    kivtest::RecordingContext rec_;
};

TEST_F(CmdlineStringTest, QuotesEntriesWithBlanksAndAppends)
{
    // A home whose path holds a blank gives an engine path that must be quoted.
    std::string spaced = home_.home() + "/with space";
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // below.
    std::string oldhome = getenv("HOME");
    // A failure here leaves the test before HOME is changed, so later tests are not affected.
    ASSERT_EQ(system(("mkdir -p '" + spaced + "/.kiv' && printf '#!/bin/sh\\n' > '" + spaced +
                      "/.kiv/curtestgl'").c_str()),
              0);
    setenv("HOME", spaced.c_str(), 1);
    // Text already in the buffer must survive, as the command is appended to it.
    char buffer[512] = "prefix ";
    EXPECT_EQ(Plug_GenCommandlineString(rec_.ctx(), buffer, sizeof(buffer)), 1);
    // HOME is put back before the check, whatever its result.
    setenv("HOME", oldhome.c_str(), 1);
    EXPECT_EQ(std::string(buffer),
              "prefix \"" + spaced + "/.kiv/curtestgl\" -autoupdate -plugin -quake -usehome ");
}

// An empty target has to appear as a pair of quotes, or the engine would take "-quake" as the
// value of "+map".
TEST_F(CmdlineStringTest, EmptyEntryIsQuotedAndTextIsCut)
{
    home_.InstallEngine("#!/bin/sh\n");
    SetLaunch(rec_.ctx(), LAUNCH_MAP, "");
    char buffer[1024] = "";
    EXPECT_EQ(Plug_GenCommandlineString(rec_.ctx(), buffer, sizeof(buffer)), 1);
    EXPECT_EQ(std::string(buffer), home_.installed() + " -autoupdate -plugin +map \"\" -quake -usehome ");

    // Twelve bytes hold 11 characters and the terminator, so just the start of the engine's path
    // fits. The cut is not reported: the call still returns 1.
    char small[12] = "";
    EXPECT_EQ(Plug_GenCommandlineString(rec_.ctx(), small, sizeof(small)), 1);
    EXPECT_EQ(std::string(small), home_.installed().substr(0, 11));
}

// With no engine installed the call returns 0, and the caller's text is neither cleared nor
// extended.
TEST_F(CmdlineStringTest, NothingToRunLeavesTheBufferAlone)
{
    char buffer[32] = "untouched";
    EXPECT_EQ(Plug_GenCommandlineString(rec_.ctx(), buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "untouched");
}

}  // namespace
