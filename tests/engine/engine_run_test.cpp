// The real engine binary on pipes, headless (no DISPLAY): the line protocol
// as the plug-in sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_process.h"

namespace kivtest {
namespace {

// Places the window with a null handle. The engine holds back "status Ready" and its start command
// until such a line comes, so most scripts begin with it.
const char kRecenter[] = "vid_recenter 0 0 320 240 (nil)\n";

// Turns literals into the string vector that lines() returns, so a whole transcript can be
// compared at once and a surplus, missing or reordered line fails.
std::vector<std::string> Lines(std::initializer_list<const char *> texts)
{
    return std::vector<std::string>(texts.begin(), texts.end());
}

struct ScriptCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;  // the whole input; the engine then sees its end
    std::vector<std::string> output;
};

// Each case feeds the engine a whole input, ends it, and compares every line
// the engine wrote; the end of input must make it exit with status 0.
TEST(EngineRun, AnswersEachScriptLineByLine)
{
    // Three placements in a row still give one "status Ready". A bare "curserver" reports that the
    // server was left: after "a:1", map prints it once, and the stream that follows prints none
    // because no server is left to leave. Adjacent literals split "a\x01" from "b" because b is a
    // hex digit and would otherwise be read into the escape. A last line without a newline is
    // still carried out when the input ends.
    const ScriptCase cases[] = {
        {"nothing happens before the window", {}, "", Lines({"status Starting"})},
        {"start command waits for the window", {"+join", "10.0.0.1:27500"}, "", Lines({"status Starting"})},
        {"ready once placed", {"-autoupdate", "-plugin", "-quake", "-usehome"}, kRecenter,
         Lines({"status Starting", "status Ready"})},
        {"+join start", {"-plugin", "+join", "10.0.0.1:27500", "-quake"}, kRecenter,
         Lines({"status Starting", "status Ready", "status Connecting to 10.0.0.1:27500",
                "curserver 10.0.0.1:27500"})},
        {"+map start", {"-plugin", "+map", "dm4", "-q2"}, kRecenter,
         Lines({"status Starting", "status Ready", "status Loading map dm4"})},
        {"+qtvplay start", {"-plugin", "+qtvplay", "3@qtv.local:28000"}, kRecenter,
         Lines({"status Starting", "status Ready", "status Playing stream 3@qtv.local:28000"})},
        {"handles in every form", {}, "vid_recenter 0 0 1 1 0\nvid_recenter 0 0 2 2 0x1a00005\nvid_recenter 1 1 3 3 (nil)\n",
         Lines({"status Starting", "status Ready"})},
        {"connect reports the server", {}, std::string(kRecenter) + "connect \"10.0.0.2:27501\"\n",
         Lines({"status Starting", "status Ready", "status Connecting to 10.0.0.2:27501",
                "curserver 10.0.0.2:27501"})},
        {"map and stream leave the server", {"+join", "a:1"},
         std::string(kRecenter) + "map \"e1m1\"\nqtvplay \"1@q:2\"\nconnect \"b:2\"\n",
         Lines({"status Starting", "status Ready", "status Connecting to a:1", "curserver a:1",
                "status Loading map e1m1", "curserver", "status Playing stream 1@q:2",
                "status Connecting to b:2", "curserver b:2"})},
        {"carriage returns and a last line without newline", {}, "vid_recenter 0 0 1 1 (nil)\r\nconnect \"c:3\"",
         Lines({"status Starting", "status Ready", "status Connecting to c:3", "curserver c:3"})},
        {"control bytes never reach the output", {}, std::string(kRecenter) + "map \"a\x01" "b\x1b[2J\"\n",
         Lines({"status Starting", "status Ready", "status Loading map a?b?[2J"})},
        {"bad lines are skipped", {}, "hello there\nvid_recenter 1 2\nconnect\n" + std::string(kRecenter),
         Lines({"status Starting", "status Ready"})},
    };
    for (const ScriptCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The empty display makes EngineProcess leave DISPLAY unset, which keeps this run headless
        // even on a desktop.
        EngineProcess engine({c.args, {}, ""});
        ASSERT_TRUE(engine.Send(c.input));
        // The engine leaves when its input ends, so this must come before ReadToEnd, which would
        // otherwise wait for its full timeout. Reading to the end before WaitExit also keeps the
        // engine from blocking on a full output pipe.
        engine.CloseInput();
        ASSERT_TRUE(engine.ReadToEnd());
        EXPECT_EQ(engine.lines(), c.output);
        EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0));
    }
}

TEST(EngineRun, KeepsEveryVariableAndAnswersQueries)
{
    EngineProcess engine({{"+password", "fromthecommandline"}, {}, ""});
    // Eight variables are set, then queried in the same order, and name is emptied and queried
    // again. Setting prints nothing, so the two status lines are followed by nine answers.
    std::string input = kRecenter;
    input += "name \"Player One\"\nskin \"base\"\nteam \"red\"\ntopcolor \"4\"\nbottomcolor \"12\"\n"
             "cl_download_mapsrc \"http://maps.local/\"\nvid_fullscreen \"0.000000\"\n"
             "password \"hunter2\"\n";
    input += "name\nskin\nteam\ntopcolor\nbottomcolor\ncl_download_mapsrc\nvid_fullscreen\npassword\n";
    input += "name \"\"\nname\n";
    ASSERT_TRUE(engine.Send(input));
    engine.CloseInput();
    ASSERT_TRUE(engine.ReadToEnd());
    EXPECT_EQ(engine.lines(), Lines({"status Starting", "status Ready", "\"name\" is \"Player One\"",
                                     "\"skin\" is \"base\"", "\"team\" is \"red\"", "\"topcolor\" is \"4\"",
                                     "\"bottomcolor\" is \"12\"", "\"cl_download_mapsrc\" is \"http://maps.local/\"",
                                     "\"vid_fullscreen\" is \"0.000000\"", "\"password\" is set",
                                     "\"name\" is \"\""}));
    EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0));
    // The password query says only that one is set. Both streams are searched after the exit, when
    // nothing more can be written, for the value from the input and for the one from the command
    // line.
    for (const char *secret : {"hunter2", "fromthecommandline"}) {
        EXPECT_EQ(engine.output().find(secret), std::string::npos);
        EXPECT_EQ(engine.Errors().find(secret), std::string::npos);
    }
}

TEST(EngineRun, PasswordQueryBeforeAnySetSaysNotSet)
{
    // No window is placed here, so this also shows that queries are answered before "status
    // Ready". The input stays open and the destructor ends the engine.
    EngineProcess engine({{}, {}, ""});
    ASSERT_TRUE(engine.Send("password\n"));
    EXPECT_TRUE(engine.WaitForLine("\"password\" is not set"));
}

TEST(EngineRun, QuitForceEndsItAtOnceWhileInputStaysOpen)
{
    EngineProcess engine({{"+join", "10.0.0.1:27500"}, {}, ""});
    // One write carries the quit and two more lines, so the engine may already hold them in its
    // buffer. Had it gone on, name would have printed an answer and connect a status.
    ASSERT_TRUE(engine.Send(std::string(kRecenter) + "quit force\nname\nconnect \"x:1\"\n"));
    // Without CloseInput, the end of output can come only from the engine leaving by itself.
    ASSERT_TRUE(engine.ReadToEnd());
    EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0));
    EXPECT_EQ(engine.lines(), Lines({"status Starting", "status Ready", "status Connecting to 10.0.0.1:27500",
                                     "curserver 10.0.0.1:27500"}));
}

TEST(EngineRun, ReportsBadInputOnStandardError)
{
    // Each bad argument or line has its own message in the list below. "nil" without parentheses
    // is not a handle, and three numbers are too few for a placement.
    EngineProcess engine({{"-mystery"}, {}, ""});
    ASSERT_TRUE(engine.Send("hello\nvid_recenter 1 2 3\nvid_recenter 1 2 3 4 nil\nmap\n" + std::string(kRecenter)));
    engine.CloseInput();
    ASSERT_TRUE(engine.ReadToEnd());
    ASSERT_TRUE(ExitedWith(engine.WaitExit(), 0));
    // Read after the exit, so the error file is complete.
    std::string errors = engine.Errors();
    for (const char *want : {"ignoring argument \"-mystery\"", "unknown command \"hello\"",
                             "vid_recenter needs x, y, width, height", "unreadable window handle",
                             "map needs an argument"})
        EXPECT_NE(errors.find(want), std::string::npos) << want << " in:\n" << errors;
}

TEST(EngineRun, DropsAnOverlongLineAndGoesOn)
{
    EngineProcess engine({{}, {}, ""});
    // Written in pieces, as a pipe would deliver it.
    std::string junk(100 * 1024, 'j');
    // The first piece is 9 + 51200 = 51209 bytes, still under 64 KiB (65536); the second takes the
    // line past it to 102410. The engine must therefore notice the limit in the middle of a line,
    // skip to the newline and still read the placement after it.
    ASSERT_TRUE(engine.Send("connect \"" + junk.substr(0, 50 * 1024)));
    ASSERT_TRUE(engine.Send(junk.substr(50 * 1024) + "\"\n" + kRecenter));
    EXPECT_TRUE(engine.WaitForLine("status Ready"));
    engine.CloseInput();
    ASSERT_TRUE(engine.ReadToEnd());
    // No "status Connecting" may appear: the long line is dropped whole, not cut and run.
    EXPECT_EQ(engine.lines(), Lines({"status Starting", "status Ready"}));
    EXPECT_NE(engine.Errors().find("longer than 64 KiB"), std::string::npos);
}

TEST(EngineRun, RunsHeadlessWhenTheDisplayCannotBeOpened)
{
    // A display number that no X server is expected to serve. DISPLAY is set this time, so the
    // engine tries to open it, reports the failure on standard error and still gets ready.
    EngineProcess engine({{}, {}, ":64999"});
    ASSERT_TRUE(engine.Send(kRecenter));
    EXPECT_TRUE(engine.WaitForLine("status Ready"));
    engine.CloseInput();
    EXPECT_TRUE(engine.ReadToEnd());
    EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0));
    EXPECT_NE(engine.Errors().find("cannot open display"), std::string::npos) << engine.Errors();
}

TEST(EngineRun, SelfCheckPassesHeadless)
{
    // EngineProcess removes an inherited KIVENGINE_FAULT but applies this one afterwards, so the
    // self-check must pass with a crash-at-start fault really in its environment. The input stays
    // open and nothing is sent: the check has to end by itself.
    EngineProcess engine({{"--self-check"}, {{"KIVENGINE_FAULT", "crash-start"}}, ""});
    ASSERT_TRUE(engine.ReadToEnd(20s));
    EXPECT_TRUE(ExitedWith(engine.WaitExit(), 0)) << engine.output();
    EXPECT_NE(engine.output().find("self-check passed"), std::string::npos) << engine.output();
    EXPECT_EQ(engine.output().find("FAIL"), std::string::npos) << engine.output();
}

}  // namespace
}  // namespace kivtest
