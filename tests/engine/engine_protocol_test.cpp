// The engine's parsers, in-process: input lines, window handles, the command
// line, the fault list, and what the scene may show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_args.h"
#include "engine/engine_faults.h"
#include "engine/engine_protocol.h"
#include "engine/engine_scene.h"

namespace kiveng {
namespace {

// One row for the handle parser: the text, whether it must be accepted, and the value expected
// then. In rejected rows the last field is a filler that the loop does not compare.
struct HandleCase {
    const char *text;
    bool ok;
    std::uint64_t handle;
};

TEST(EngineHandle, ReadsWhatPrintfGivesForPointers)
{
    // Zero may be written bare or as "(nil)", but other values need the 0x prefix, in either case:
    // "1a00005" fails where "0x1a00005" passes. Sixteen f digits fill 64 bits exactly; a 1
    // followed by sixteen zeros needs a 65th. The whole text has to be used up, so one trailing
    // blank is enough for a rejection.
    const HandleCase cases[] = {
        {"(nil)", true, 0},
        {"0", true, 0},
        {"0x0", true, 0},
        {"0x1a00005", true, 0x1a00005},
        {"0X1A00005", true, 0x1a00005},
        {"0xffffffffffffffff", true, 0xffffffffffffffffull},
        {"0x10000000000000000", false, 0},  // more than 64 bits
        {"0x", false, 0},
        {"0xg1", false, 0},
        {"0x12 ", false, 0},
        {"1a00005", false, 0},
        {"nil", false, 0},
        {"", false, 0},
        {"-0x1", false, 0},
    };
    for (const HandleCase &c : cases) {
        // 12345 is not an expected value in the table, so a parser that reports success without
        // writing the handle fails the comparison below.
        std::uint64_t handle = 12345;
        EXPECT_EQ(Eng_ParseHandle(c.text, &handle), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(handle, c.handle) << c.text;
        }
    }
}

// One input line with the kind, word and value it must parse to. The word is expected in lower
// case, and it is filled in for unknown and malformed lines too.
struct LineCase {
    const char *line;
    CommandKind kind;
    const char *word;
    const char *value;
};

TEST(EngineCommand, ParsesEveryLineThePluginSends)
{
    // An empty quoted value is an error for connect, which needs a target, but valid for name,
    // where it clears the variable; name with no argument at all is a query. A missing closing
    // quote is tolerated and a trailing carriage return is dropped. "quit force" leaves value
    // empty, as do unknown commands. In the vid_recenter rows the failures are too few or too many
    // fields, a non-number, a bad handle, and 99999999999, which does not fit in 32 bits.
    const LineCase cases[] = {
        {"", CommandKind::Empty, "", ""},
        {"   \t", CommandKind::Empty, "", ""},
        {"quit force", CommandKind::Quit, "quit", ""},
        {"quit", CommandKind::Quit, "quit", ""},
        {"QUIT force\r", CommandKind::Quit, "quit", ""},
        {"connect \"10.0.0.1:27500\"", CommandKind::Connect, "connect", "10.0.0.1:27500"},
        {"connect 10.0.0.1:27500", CommandKind::Connect, "connect", "10.0.0.1:27500"},
        {"map \"e1m1 with blanks\"", CommandKind::Map, "map", "e1m1 with blanks"},
        {"qtvplay \"5@qtv.example:28000\"\r", CommandKind::QtvPlay, "qtvplay", "5@qtv.example:28000"},
        {"connect \"unterminated", CommandKind::Connect, "connect", "unterminated"},
        {"connect", CommandKind::Malformed, "connect", ""},
        {"connect \"\"", CommandKind::Malformed, "connect", ""},
        {"name \"Player One\"", CommandKind::SetVar, "name", "Player One"},
        {"name \"\"", CommandKind::SetVar, "name", ""},
        {"topcolor \"4\"", CommandKind::SetVar, "topcolor", "4"},
        {"vid_fullscreen \"0.000000\"", CommandKind::SetVar, "vid_fullscreen", "0.000000"},
        {"cl_download_mapsrc \"http://maps/\"", CommandKind::SetVar, "cl_download_mapsrc", "http://maps/"},
        {"password \"x y\"", CommandKind::SetVar, "password", "x y"},
        {"name", CommandKind::QueryVar, "name", ""},
        {"gamma \"1\"", CommandKind::Unknown, "gamma", ""},
        {"vid_recenter 1 2", CommandKind::Malformed, "vid_recenter", ""},
        {"vid_recenter 1 2 3 4 0x5 6", CommandKind::Malformed, "vid_recenter", ""},
        {"vid_recenter a 2 3 4 0x5", CommandKind::Malformed, "vid_recenter", ""},
        {"vid_recenter 1 2 3 4 0xzz", CommandKind::Malformed, "vid_recenter", ""},
        {"vid_recenter 1 2 3 99999999999 0x5", CommandKind::Malformed, "vid_recenter", ""},
    };
    for (const LineCase &c : cases) {
        Command cmd = Eng_ParseCommand(c.line);
        EXPECT_EQ(cmd.kind, c.kind) << c.line;
        EXPECT_EQ(cmd.word, c.word) << c.line;
        EXPECT_EQ(cmd.value, c.value) << c.line;
        // A malformed line must carry a reason; the wording is left open here.
        if (c.kind == CommandKind::Malformed) {
            EXPECT_FALSE(cmd.error.empty()) << c.line;
        }
    }
}

TEST(EngineCommand, ReadsRecenterGeometryAndHandle)
{
    // Position may be negative, and the carriage return after the handle must not make the handle
    // unreadable, although the handle parser itself rejects trailing characters.
    Command cmd = Eng_ParseCommand("vid_recenter -5 7 320 240 0x1a00005\r");
    ASSERT_EQ(cmd.kind, CommandKind::Recenter);
    EXPECT_EQ(cmd.geometry, (WindowGeometry{-5, 7, 320, 240, 0x1a00005}));

    // All zeros with a null handle is still a valid Recenter; the parser does not judge the size.
    cmd = Eng_ParseCommand("vid_recenter 0 0 0 0 (nil)");
    ASSERT_EQ(cmd.kind, CommandKind::Recenter);
    EXPECT_EQ(cmd.geometry, (WindowGeometry{0, 0, 0, 0, 0}));
}

TEST(EngineCommand, CutsOverlongValues)
{
    // The 5000 characters are shortened, not refused: the kind stays SetVar and the value ends up
    // exactly kMaxValueLength long. That constant has to stay below 5000 for this test to mean
    // anything.
    std::string value(5000, 'v');
    Command cmd = Eng_ParseCommand("name \"" + value + "\"");
    ASSERT_EQ(cmd.kind, CommandKind::SetVar);
    EXPECT_EQ(cmd.value.size(), kMaxValueLength);
}

TEST(EngineArguments, ReadsThePluginsCommandLine)
{
    // A target with blanks arrives as one argument, so no quotes are involved here. -basegame sets
    // a single game while each -addbasegame appends, and the order is kept. The empty unknown list
    // at the end shows that each argument, including the values, was consumed.
    StartOptions o = Eng_ParseArguments({"-autoupdate", "-plugin", "+map", "dm4 with blanks", "-basegame", "fortress",
                                         "-addbasegame", "id1", "-addbasegame", "extra", "-usehome", "-manifest",
                                         "http://h/m.txt"});
    EXPECT_TRUE(o.autoupdate);
    EXPECT_TRUE(o.plugin);
    EXPECT_TRUE(o.usehome);
    EXPECT_EQ(o.mode, StartMode::Map);
    EXPECT_EQ(o.target, "dm4 with blanks");
    EXPECT_EQ(o.game, "fortress");
    EXPECT_EQ(o.addgames, (std::vector<std::string>{"id1", "extra"}));
    EXPECT_EQ(o.manifest, "http://h/m.txt");
    EXPECT_TRUE(o.unknown.empty());
}

TEST(EngineArguments, StartCommandsAndGameOptions)
{
    struct Case {
        std::vector<std::string_view> args;
        StartMode mode;
        const char *target;
        const char *game;
    };
    // The fifth row has no game option and so shows the default, "quake". Start commands overwrite
    // one another: +connect a then +map b leaves mode Map with target b. A +join at the very end
    // has nothing to take as target and must leave the mode at NoCommand.
    const Case cases[] = {
        {{"-plugin", "-quake", "-usehome"}, StartMode::NoCommand, "", "quake"},
        {{"+join", "10.0.0.1:27500", "-q2"}, StartMode::Join, "10.0.0.1:27500", "quake2"},
        {{"+qtvplay", "1@qtv:28000", "-hexen2"}, StartMode::Stream, "1@qtv:28000", "hexen2"},
        {{"+connect", "a", "+map", "b", "-nexuiz"}, StartMode::Map, "b", "nexuiz"},  // the last one wins
        {{"+join", "badarg"}, StartMode::Join, "badarg", "quake"},
        {{"-q3", "+join"}, StartMode::NoCommand, "", "quake3"},  // no target: no start command
    };
    for (const Case &c : cases) {
        StartOptions o = Eng_ParseArguments(c.args);
        EXPECT_EQ(o.mode, c.mode) << c.target;
        EXPECT_EQ(o.target, c.target);
        EXPECT_EQ(o.game, c.game);
    }
    // The password's value is taken along with its option; otherwise "hunter2" would turn up in
    // unknown beside "-weird".
    StartOptions o = Eng_ParseArguments({"+password", "hunter2", "-weird"});
    EXPECT_EQ(o.password, "hunter2");
    EXPECT_EQ(o.unknown, (std::vector<std::string>{"-weird"}));
}

TEST(EngineFaults, ParsesTheNamedMisbehaviours)
{
    Faults f;
    std::string error;
    // Blanks around an item are ignored and the empty item between two commas is skipped.
    ASSERT_TRUE(Eng_ParseFaults(" ignore-quit , crash-after=3,long-line=2000,,silent", &f, &error)) << error;
    EXPECT_TRUE(f.ignore_quit);
    EXPECT_EQ(f.crash_after, 3);
    EXPECT_EQ(f.long_line, 2000);
    EXPECT_TRUE(f.silent);
    EXPECT_FALSE(f.flood);
    EXPECT_FALSE(f.crash_start);

    // The same f is parsed into again, so its earlier 3 and 2000 must be reset; -1 stands for a
    // number that was not given.
    ASSERT_TRUE(Eng_ParseFaults("", &f, &error));
    EXPECT_EQ(f.crash_after, -1);
    EXPECT_EQ(f.long_line, -1);

    // A numbered fault needs a whole non-negative number that fits, and a plain flag takes no
    // value. One bad item fails the whole list, even after a good one such as flood.
    for (const char *bad : {"explode", "crash-after", "crash-after=", "crash-after=-1", "crash-after=2x",
                            "long-line=999999999999", "silent=1", "flood,nope"}) {
        error.clear();
        EXPECT_FALSE(Eng_ParseFaults(bad, &f, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(EngineScene, BandColourTellsTheStartModeApart)
{
    const StartMode modes[] = {StartMode::NoCommand, StartMode::Join, StartMode::Map, StartMode::Stream};
    // Pairing the four modes both ways gives 12 comparisons. Two equal colours would let a picture
    // test pass with the wrong start mode, and a band in the background colour could not be seen.
    for (StartMode a : modes) {
        EXPECT_FALSE(Eng_BandColour(a) == kSceneBackground);
        for (StartMode b : modes) {
            if (a != b) {
                EXPECT_FALSE(Eng_BandColour(a) == Eng_BandColour(b));
            }
        }
    }
}

TEST(EngineScene, ShowsWhatItWasToldButNeverThePassword)
{
    // The state is built as in a run: start arguments first, then commands one after another, and
    // the scene is taken from the result.
    EngineState state;
    state.start = Eng_ParseArguments({"+join", "10.0.0.1:27500", "+password", "startsecret"});
    Eng_HandleCommand(state, Eng_ParseCommand("vid_recenter 0 0 320 240 0x400001"));
    Eng_HandleCommand(state, Eng_ParseCommand("name \"Player\x01One\""));
    Eng_HandleCommand(state, Eng_ParseCommand("password \"linesecret\""));
    Eng_HandleCommand(state, Eng_ParseCommand("map \"dm6\""));
    Scene scene = Eng_BuildScene(state);

    // The band follows the start mode, so it stays JOIN after the map command; the "Last:" line is
    // what changes.
    EXPECT_EQ(scene.band, kBandJoin);
    EXPECT_EQ(scene.band_label, "JOIN");
    std::string all;
    for (const std::string &line : scene.lines)
        all += line + "\n";
    EXPECT_NE(all.find("Start: join 10.0.0.1:27500"), std::string::npos) << all;
    EXPECT_NE(all.find("Last: map dm6"), std::string::npos) << all;
    EXPECT_NE(all.find("Player: Player?One"), std::string::npos) << all;
    EXPECT_NE(all.find("0x400001"), std::string::npos) << all;
    // Both passwords end in "secret", so one search covers the one from the arguments and the one
    // from the input line. The control byte in the name must show as a question mark.
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
}

}  // namespace
}  // namespace kiveng
