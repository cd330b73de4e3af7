// End to end under Xvfb: the built plug-in in our host, the reference engine
// as the engine, started by clicks in the window and steered by page script.
#include "xvfb.h"  // GoogleTest before Xlib

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "host_process.h"
#include "test_support.h"

namespace {

// The plug-in's engine URL names a fixed port: run as root, this program
// takes a network of its own, so another suite on this machine cannot hold
// that port (otherwise the tests take turns through a CTest lock).
[[maybe_unused]] const bool kPrivateNetwork = kivtest::EnterPrivateNetwork();

using kivtest::HostProcess;
using kivtest::ProcessesOf;

const kivtest::Rgb8 kPlaceholder = {0x1d, 0x20, 0x26};  // the plug-in's own, until an engine draws
const kivtest::Rgb8 kEngineScene = {0x1e, 0x32, 0x5a};  // the reference engine's background

// The environment variable's value as the process sees it, "<none>" when it
// has none.
std::string EnvironmentOf(pid_t pid, const std::string &name)
{
    std::string all = kivtest::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        std::string entry = all.substr(start, end - start);
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
        start = end + 1;
    }
    return "<none>";
}

// Each test runs with the plug-in loaded as most browsers load it and with
// deep binding, as QtWebKit loads it.
class HostE2ETest : public kivtest::XvfbTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        engine_ = dir_.file(".kiv/curtestgl");
    }
    void TearDown() override
    {
        host_.reset();
        // Nothing the run started may be left behind.
        EXPECT_TRUE(ProcessesOf(engine_).empty()) << "engine processes left running";
        kivtest::XvfbTest::TearDown();
    }
    void InstallEngine()
    {
        mkdir(dir_.file(".kiv").c_str(), 0700);
        kivtest::WriteFile(engine_, kivtest::ReadFile(KIVENGINE_PATH));
        chmod(engine_.c_str(), 0500);
    }
    void Open(const std::string &plugin, const std::string &body)
    {
        kivtest::WriteFile(dir_.file("page.html"), "<html><body>" + body + "</body></html>");
        std::vector<std::string> args = {"--plugin", plugin};
        if (GetParam())
            args.push_back("--deepbind");
        host_ = std::make_unique<HostProcess>(display_name(), dir_.file("page.html"),
                                              std::vector<std::string>{"HOME=" + dir_.path()}, args);
    }
    Window WindowOf(int index)
    {
        std::string reply = host_->Send("window " + std::to_string(index));
        return static_cast<Window>(strtoul(reply.c_str(), nullptr, 16));
    }
    // A real pointer click, through the X server.
    void XdotoolClick(Window window, int button = 1)
    {
        std::string cmd = "DISPLAY=" + display_name() + " xdotool mousemove --window " + std::to_string(window) +
                          " 40 40 click " + std::to_string(button);
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    // Pixels of the window showing the colour.
    long PixelsOf(Window window, kivtest::Rgb8 colour)
    {
        kivtest::Screenshot shot;
        if (!kivtest::GrabWindow(dpy(), window, &shot))
            return -1;
        return kivtest::CountNear(shot, colour, 8);
    }
    // Waits until the engine has painted most of the window.
    bool WaitForDrawing(Window window, long area)
    {
        for (int i = 0; i < 100; i++) {
            if (PixelsOf(window, kEngineScene) > area / 2)
                return true;
            host_->Send("sleep 0.1");
        }
        return false;
    }
    void ExpectCleanExit()
    {
        EXPECT_EQ(host_->Send("quit"), "bye");
        int status = host_->Finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
        EXPECT_NE(host_->Log().find("NP_Shutdown -> 0"), std::string::npos) << host_->Log();
    }

    kivtest::TempDir dir_;
    std::string engine_;
    std::unique_ptr<HostProcess> host_;
};


TEST_P(HostE2ETest, ClickDownloadsInstallsAndRunsTheEngine)
{
    kivtest::LoopbackServer server(KIV_E2E_PORT);
    std::string engine = kivtest::ReadFile(KIVENGINE_PATH);
    server.Serve("/quenbo/linux_amd64/kivarena.gl64", engine, "application/octet-stream");
    Open(KIV_E2E_PLUGIN_PATH, "<embed type=application/x-kivplugin width=320 height=240 server=10.0.0.1:27500>");
    Window window = WindowOf(0);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(host_->Send("get 0 running"), "int32 0");
    for (int i = 0; i < 50 && PixelsOf(window, kPlaceholder) < 320 * 240 / 2; i++)
        host_->Send("sleep 0.1");
    ASSERT_GT(PixelsOf(window, kPlaceholder), 320 * 240 / 2) << "idle window";

    XdotoolClick(window);
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok");
    ASSERT_TRUE(WaitForDrawing(window, 320 * 240)) << host_->Log();
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/quenbo/linux_amd64/kivarena.gl64"}));
    EXPECT_EQ(kivtest::ReadFile(engine_), engine) << "the verified download is the installed engine";
    EXPECT_EQ(host_->Send("wait 0 server 10.0.0.1:27500 10"), "ok");
    EXPECT_EQ(host_->Send("get 0 running"), "int32 1");
    kivtest::Screenshot shot;
    ASSERT_TRUE(kivtest::GrabWindow(dpy(), window, &shot));
    kivtest::SavePng(shot, dir_.file("engine.png"));
    std::vector<pid_t> engines = ProcessesOf(engine_);
    ASSERT_EQ(engines.size(), 1u);
    // The browser's environment, however the plug-in was loaded.
    EXPECT_EQ(EnvironmentOf(engines[0], "HOME"), dir_.path());
    EXPECT_EQ(EnvironmentOf(engines[0], "DISPLAY"), display_name());

    // Destroying the instance ends the engine before NPP_Destroy returns.
    EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
    EXPECT_TRUE(ProcessesOf(engine_).empty());
    ExpectCleanExit();
}

// A page that listens: handlers set by script and named by tag attributes
// hear the download's progress, the status, the server and the run's start
// and end, in the real plug-in with the real engine.
TEST_P(HostE2ETest, ScriptEventsFollowTheDownloadAndTheRun)
{
    kivtest::LoopbackServer server(KIV_E2E_PORT);
    std::string engine = kivtest::ReadFile(KIVENGINE_PATH);
    // In two pieces, the second let go once the page has heard of the first,
    // so that the download is seen moving.
    server.Serve("/quenbo/linux_amd64/kivarena.gl64", engine, "application/octet-stream", engine.size() / 2 + 1);
    Open(KIV_E2E_PLUGIN_PATH, "<embed type=application/x-kivplugin width=320 height=240 server=10.0.0.1:27500 "
                              "onrunning=pageRunning onserver=pageServer>");
    const std::pair<const char *, const char *> setup[] = {
        {"function pageRunning", "ok"},
        {"function pageServer", "ok"},
        {"function progress", "ok"},
        {"function status", "ok"},
        {"set 0 onprogress function progress", "true"},
        {"set 0 onstatus function status", "true"},
        {"get 0 onstatus", "function status"},
        {"get 0 onrunning", "string \"pageRunning\""},
        {"has 0 onserver", "true"},
    };
    for (auto &step : setup)
        EXPECT_EQ(host_->Send(step.first), step.second) << step.first;

    Window window = WindowOf(0);
    ASSERT_NE(window, 0u);
    XdotoolClick(window);
    // The host answers within its own 30 s; the pipe is given longer.
    EXPECT_EQ(host_->Send("waitcalls progress 1 30", 40000), "ok") << host_->Log();
    server.Release();
    EXPECT_EQ(host_->Send("waitcalls pageServer 1 30", 40000), "ok") << host_->Log();
    EXPECT_EQ(host_->Send("calls pageServer"), "(string \"10.0.0.1:27500\")");
    EXPECT_EQ(host_->Send("calls pageRunning"), "(bool true)");
    EXPECT_EQ(host_->Send("set 0 running bool false"), "true");
    EXPECT_EQ(host_->Send("waitcalls pageRunning 2 30", 40000), "ok");
    EXPECT_EQ(host_->Send("calls pageRunning"), "(bool true) (bool false, string \"stopped\")");

    // The figures only grow, and the total is the engine's size.
    std::string progress = host_->Send("calls progress");
    ASSERT_NE(progress, "none");
    std::regex call("\\(double (\\d+), double (\\d+)\\)");
    double last = -1;
    int seen = 0;
    for (std::sregex_iterator it(progress.begin(), progress.end(), call), end; it != end; ++it, ++seen) {
        double done = std::stod((*it)[1]), total = std::stod((*it)[2]);
        EXPECT_EQ(total, static_cast<double>(engine.size())) << progress;
        EXPECT_GE(done, last) << progress;
        EXPECT_LE(done, total) << progress;
        last = done;
    }
    EXPECT_GT(seen, 0) << progress;
    EXPECT_EQ(last, static_cast<double>(engine.size())) << "the last call gives the whole download: " << progress;
    std::string statuses = host_->Send("calls status");
    EXPECT_NE(statuses.find("(string \"Download pending."), std::string::npos) << statuses;
    ExpectCleanExit();
}

TEST_P(HostE2ETest, TwoInstancesTakeTurnsByClicks)
{
    InstallEngine();
    Open(KIV_PLUGIN_PATH, "<embed type=application/x-kivplugin width=200 height=150 map=e1m1>"
                          "<embed type=application/x-kivplugin width=200 height=150 map=e1m2>"
                          "<embed type=application/x-kivplugin width=200 height=150 multiple=1>");
    Window first = WindowOf(0), second = WindowOf(1);
    ASSERT_TRUE(first && second);

    // Only a press of the left button starts an instance. Events reach the
    // instances in the order they were made: once a left click on the second
    // has started it, the right click on the first has been handled, and a
    // run it had started would have kept the second from starting.
    XdotoolClick(first, 3);
    XdotoolClick(second);
    EXPECT_EQ(host_->Send("wait 1 running 1 10"), "ok");
    EXPECT_EQ(host_->Send("get 0 running"), "int32 0");
    EXPECT_EQ(host_->Send("set 1 running bool false"), "true");
    EXPECT_EQ(host_->Send("wait 1 running 0 10"), "ok");

    XdotoolClick(first);
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok");
    EXPECT_TRUE(WaitForDrawing(first, 200 * 150));

    // The second is refused while the first holds the engine, and the first
    // is asked to quit; the next click starts the second.
    EXPECT_EQ(host_->Send("click 1"), "ok");
    EXPECT_EQ(host_->Send("get 1 running"), "int32 0");
    EXPECT_EQ(host_->Send("wait 0 running 0 10"), "ok");
    EXPECT_EQ(host_->Send("click 1"), "ok");
    EXPECT_EQ(host_->Send("wait 1 running 1 10"), "ok");
    EXPECT_TRUE(WaitForDrawing(second, 200 * 150));
    EXPECT_EQ(host_->Send("get 0 running"), "int32 0");

    // Script starts one too, beside the other when it asks for "multiple".
    EXPECT_EQ(host_->Send("set 0 multiple bool true"), "true");
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok");
    // A first start by script: the write itself gives the context its lock.
    EXPECT_EQ(host_->Send("set 2 running int 1"), "true");
    EXPECT_EQ(host_->Send("wait 2 running 1 10"), "ok");
    for (int i = 0; i < 50 && ProcessesOf(engine_).size() < 3; i++)
        host_->Send("sleep 0.1");
    EXPECT_EQ(ProcessesOf(engine_).size(), 3u);
    ExpectCleanExit();
}

// A click inside the running engine is the game's: the engine gets it (and
// says so), and the plug-in, which would stop the run on a click, never
// sees it. A click on the placeholder still starts the engine.
TEST_P(HostE2ETest, AClickInsideTheRunningEngineIsTheEngines)
{
    InstallEngine();
    Open(KIV_PLUGIN_PATH, "<embed type=application/x-kivplugin width=320 height=240 onrunning=running "
                          "onstatus=status>");
    EXPECT_EQ(host_->Send("function running"), "ok");
    EXPECT_EQ(host_->Send("function status"), "ok");
    Window window = WindowOf(0);
    ASSERT_NE(window, 0u);
    XdotoolClick(window);  // on the placeholder
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok");
    ASSERT_TRUE(WaitForDrawing(window, 320 * 240));

    XdotoolClick(window);  // the same place, now the engine's window
    std::string statuses;
    for (int i = 0; i < 100 && statuses.find("Input: button 1 at 40,40") == std::string::npos; i++) {
        host_->Send("sleep 0.05");
        statuses = host_->Send("calls status");
    }
    EXPECT_NE(statuses.find("(string \"Input: button 1 at 40,40\")"), std::string::npos) << statuses;
    EXPECT_EQ(host_->Send("get 0 running"), "int32 1");
    EXPECT_EQ(host_->Send("calls running"), "(bool true)") << "the click must not have stopped the run";
    EXPECT_EQ(ProcessesOf(engine_).size(), 1u);
    ExpectCleanExit();
}

// The sanitizers' runtimes refuse to load a library with deep binding.
#if KIV_SANITIZED
INSTANTIATE_TEST_SUITE_P(Loading, HostE2ETest, ::testing::Values(false),
#else
INSTANTIATE_TEST_SUITE_P(Loading, HostE2ETest, ::testing::Values(false, true),
#endif
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "DeepBinding" : "Plain";
                         });

}  // namespace
