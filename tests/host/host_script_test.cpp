// The plug-in's scriptable object and streams, driven by page script through
// our host program on a real X server.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/wait.h>

#include <cstring>

#include "host_process.h"
#include "test_support.h"

namespace {

using kivtest::HostProcess;

// One exchange with the host. The reply is compared as a whole, so it has to spell out the kind
// and the quotes too.
struct Step {
    const char *command;
    const char *reply;
};

// Gives each test its own X display and directory. The HostProcess is a local of the test body, so
// the host is gone before the display and the page's files are.
class HostScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and GoogleTest then leaves out the test body, so Open never
        // meets a null xvfb_.
        if (!kivtest::Xvfb::Installed())
            GTEST_SKIP() << "Xvfb is not installed";
        xvfb_ = std::make_unique<kivtest::Xvfb>();
    }
    // Files the page names by relative URL belong in dir_ next to page.html and must be written
    // before this call, as the host starts at once. A second Open in one test would overwrite the
    // first one's page.
    std::unique_ptr<HostProcess> Open(const std::string &body)
    {
        kivtest::WriteFile(dir_.file("page.html"), "<html><body>" + body + "</body></html>");
        return std::make_unique<HostProcess>(xvfb_->display(), dir_.file("page.html"),
                                             std::vector<std::string>{"HOME=" + dir_.path()});
    }
    // The steps share one host, so earlier writes show in later reads and their order matters. A
    // mismatch does not stop the run; a silent or ended host shows up as "<timeout>" or "<eof>" in
    // place of the reply.
    void RunSteps(HostProcess &host, const std::vector<Step> &steps)
    {
        for (auto &step : steps)
            EXPECT_EQ(host.Send(step.command), step.reply) << step.command;
    }
    void ExpectCleanExit(HostProcess &host)
    {
        EXPECT_EQ(host.Send("quit"), "bye");
        // The log is complete only after Finish, so it is searched below this call. The -1 of a
        // killed host fails the status check.
        int status = host.Finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << host.Log();
        std::string log = host.Log();
        EXPECT_NE(log.find("NP_Shutdown -> 0"), std::string::npos) << log;
        EXPECT_EQ(log.find("X error"), std::string::npos) << log;
        EXPECT_EQ(log.find("never released"), std::string::npos) << log;
    }

    // Members are destroyed in reverse order, so the X server stops before the directory is
    // removed.
    kivtest::TempDir dir_;
    std::unique_ptr<kivtest::Xvfb> xvfb_;
};

// Has no id and no source, so the tests address it as 0 and no stream starts.
// ResizeSendsANewWindowReport relies on the 320x240.
const char kEmbed[] = "<embed type=\"application/x-kivplugin\" width=320 height=240>";

// kivhost answers the plug-in's question for a URL's proxies with --proxy or
// KIVHOST_PROXY (the option first), and the splash is then asked for from
// that proxy: here a server of the test's, which records the request.
TEST_F(HostScriptTest, TheHostsProxyAnswerRoutesTheSplash)
{
    kivtest::LoopbackServer proxy, other;
    const std::string splash = "http://127.0.0.1:1/s.png";
    const std::string answer = "PROXY " + proxy.Url("").substr(strlen("http://"));
    const struct {
        const char *name;
        std::vector<std::string> env, args;
    } cases[] = {
        {"the option", {}, {"--proxy", answer}},
        {"the variable", {"KIVHOST_PROXY=" + answer}, {}},
        {"the option over the variable", {"KIVHOST_PROXY=PROXY " + other.Url("").substr(strlen("http://"))},
         {"--proxy", answer}},
    };
    kivtest::WriteFile(dir_.file("page.html"),
                       "<html><body><embed type=\"application/x-kivplugin\" width=320 height=240 splash=\"" + splash +
                           "\"></body></html>");
    size_t asked = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back("HOME=" + dir_.path());
        HostProcess host(xvfb_->display(), dir_.file("page.html"), env, c.args);
        EXPECT_TRUE(kivtest::WaitFor([&] { return proxy.Requests().size() > asked; }, std::chrono::seconds(20)));
        asked = proxy.Requests().size();
        EXPECT_EQ(proxy.Requests().back(), splash);
        ExpectCleanExit(host);
        EXPECT_NE(host.Log().find("The browser's proxies for the splash picture: " + answer), std::string::npos)
            << host.Log();
    }
    EXPECT_TRUE(other.Requests().empty());
}

// A name matches in any case but only as a whole: playername is known, name is not. The answer
// says nothing about reading: game and skin are present here, yet a get of them gives false.
TEST_F(HostScriptTest, PropertyNames)
{
    auto host = Open(kEmbed);
    RunSteps(*host, {
                        {"has 0 running", "true"},
                        {"has 0 RUNNING", "true"},
                        {"has 0 \"\"", "true"},
                        {"has 0 game", "true"},
                        {"has 0 server", "true"},
                        {"has 0 skin", "true"},
                        {"has 0 playername", "true"},
                        {"has 0 name", "false"},
                        {"has 0 nosuchproperty", "false"},
                        {"has 0 #2", "false"},
                    });
    ExpectCleanExit(*host);
}

// These are the values before any write. A property without a getter and an unknown name both read
// as false; only has tells them apart.
TEST_F(HostScriptTest, ReadsGiveEachKind)
{
    auto host = Open(kEmbed);
    RunSteps(*host, {
                        {"get 0 running", "int32 0"},
                        {"get 0 plugver", "double 10500"},
                        {"get 0 multiple", "double 0"},
                        {"get 0 startserver", "string \"\""},
                        {"get 0 server", "string \"\""},
                        {"get 0 \"\"", "string \"\""},
                        // No getter of any kind.
                        {"get 0 join", "false"},
                        {"get 0 game", "false"},
                        {"get 0 skin", "false"},
                        {"get 0 nosuchproperty", "false"},
                        {"get 0 #16", "false"},
                    });
    std::string build = host->Send("get 0 build");
    // Only the start is fixed, as the rest may differ from build to build. With position 0, rfind
    // can match nowhere but at the front.
    EXPECT_EQ(build.rfind("string \"KIV ", 0), 0u) << build;
    ExpectCleanExit(*host);
}

// A true reply means the write was handled, not that a value changed, so reads follow the writes.
// The properties server, map and startserver share one value: after map is set to "e1m1 x", server
// reads the same. The property multiple works as a switch: 1.5 and 7 both read back as 1.
TEST_F(HostScriptTest, WritesOfEachKind)
{
    auto host = Open(kEmbed);
    RunSteps(*host, {
                        // Strings; the host never terminates a string's bytes, so a reader that
                        // ignores UTF8Length would read past the value.
                        {"set 0 server string 10.0.0.1:27500", "true"},
                        {"get 0 server", "string \"10.0.0.1:27500\""},
                        {"get 0 startserver", "string \"10.0.0.1:27500\""},
                        {"set 0 server string \"a;b\"", "true"},  // refused by the core, answered true
                        {"get 0 server", "string \"10.0.0.1:27500\""},
                        {"set 0 server string \"1.2.3.4\\0:99\"", "true"},  // a NUL ends the text
                        {"get 0 server", "string \"1.2.3.4\""},
                        {"set 0 map string \"e1m1 x\"", "true"},
                        {"get 0 startserver", "string \"e1m1 x\""},
                        // Numbers to a property with only a string setter change nothing.
                        {"set 0 server int 5", "true"},
                        {"set 0 server double 2.5", "true"},
                        {"get 0 server", "string \"e1m1 x\""},
                        // Doubles narrowed to float, integers and booleans.
                        {"set 0 multiple double 1.5", "true"},
                        {"get 0 multiple", "double 1"},
                        {"set 0 multiple bool false", "true"},
                        {"get 0 multiple", "double 0"},
                        {"set 0 multiple int 7", "true"},
                        {"get 0 multiple", "double 1"},
                        {"set 0 plugver double 1", "true"},
                        {"get 0 plugver", "double 10500"},
                        {"set 0 running bool false", "true"},
                        {"get 0 running", "int32 0"},
                        // An engine variable without a run takes nothing, and still answers true.
                        {"set 0 skin string red", "true"},
                        // Unhandled kinds and unknown names.
                        {"set 0 map null", "false"},
                        {"set 0 map void", "false"},
                        {"set 0 map object", "false"},
                        {"set 0 nosuchproperty string x", "false"},
                        {"set 0 #3 int 1", "false"},
                        {"get 0 startserver", "string \"e1m1 x\""},
                    });
    ExpectCleanExit(*host);
}

// Attributes and param elements both set properties at creation, whatever the case of their names.
// The first tag has stream and then MAP, and the later dm4 is what startserver reads. The second
// tag's multiple must not show in the first, as each instance keeps its own state.
TEST_F(HostScriptTest, AttributesOfTheTags)
{
    auto host = Open(
        "<embed type=application/x-kivplugin id=first stream=qtv.example:28000 MAP=dm4 Game=qw>"
        "<object type=application/x-multiviewdemo id=second><param name=server value=10.0.0.9:27500>"
        "<param name=multiple value=1></object>");
    RunSteps(*host, {
                        {"instances", "2"},
                        {"get first startserver", "string \"dm4\""},
                        {"get second startserver", "string \"10.0.0.9:27500\""},
                        {"get second multiple", "double 1"},
                        {"get first multiple", "double 0"},
                    });
    ExpectCleanExit(*host);
}

// Page script can hold the object longer than its instance lives. Reads then fail, while has still
// knows the names and a string write still answers true; a null is refused as before. The clean
// exit also shows that the kept object was released.
TEST_F(HostScriptTest, ObjectsOfADestroyedInstanceAreInert)
{
    auto host = Open(kEmbed);
    RunSteps(*host, {
                        {"set 0 map string e1m1", "true"},
                        {"destroy 0", "NPERR 0"},
                        {"get 0 running", "false"},
                        {"get 0 startserver", "false"},
                        {"set 0 map string e2m2", "true"},
                        {"set 0 map null", "false"},
                        {"has 0 running", "true"},
                        {"destroy 0", "NPERR 2"},
                        {"window 0", "none"},
                    });
    ExpectCleanExit(*host);
}

TEST_F(HostScriptTest, StreamsOfThePageAreAcceptedAndDiscarded)
{
    // Declared before the host, so it goes on serving until the host is gone.
    kivtest::LoopbackServer server;
    std::string demo(300000, 'd');
    server.Serve("/demos/final.mvd", demo, "application/x-multiviewdemo");
    kivtest::WriteFile(dir_.file("start.kmf"), std::string(5000, 'k'));
    auto host = Open("<embed type=application/x-kivplugin src=start.kmf>"
                     "<embed src=\"" + server.Url("/demos/final.mvd") + "\">");
    std::string log;
    // The streams arrive while the host runs, so the log is polled for up to 100 sleeps of 0.05
    // seconds, about 5 seconds in all. The sleep is a command to the host, which stays in step
    // with the test. If time runs out, the checks below fail and print the log.
    for (int i = 0; i < 100; i++) {
        log = host->Log();
        if (log.find("final.mvd: 300000 bytes") != std::string::npos && log.find("start.kmf: 5000") != std::string::npos)
            break;
        host->Send("sleep 0.05");
    }
    // The accepted count must equal the byte count: the plug-in takes all the data even though it
    // makes no use of it.
    EXPECT_NE(log.find("start.kmf: 5000 bytes, 5000 accepted, type 1, ended with reason 0 (0)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("final.mvd: 300000 bytes, 300000 accepted, type 1, ended with reason 0 (0)"),
              std::string::npos)
        << log;
    ExpectCleanExit(*host);
}

TEST_F(HostScriptTest, ResizeSendsANewWindowReport)
{
    auto host = Open(kEmbed);
    std::string before = host->Send("window 0");
    EXPECT_NE(before.find(" 320x240"), std::string::npos) << before;
    EXPECT_EQ(host->Send("resize 0 500 400"), "ok");
    std::string after = host->Send("window 0");
    // The text before the first space identifies the window. It must stay the same, so a resize
    // may not replace the window by a new one.
    EXPECT_EQ(after.substr(0, after.find(' ')), before.substr(0, before.find(' '))) << "same window";
    EXPECT_NE(after.find(" 500x400"), std::string::npos) << after;
    ExpectCleanExit(*host);
}

}  // namespace
