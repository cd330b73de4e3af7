// The same click-and-script scenario in each browser family our host can
// behave as, under Xvfb with the reference engine: a Gecko-family GTK2 build
// (Xt windows), a GTK3 build (XEmbed into a real GtkSocket) and QtWebKit
// (windowless, with page content around the element). Screenshots must show
// the engine's drawing inside the element's rectangle and nowhere else.
#include "xvfb.h"  // GoogleTest before Xlib

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_process.h"
#include "test_support.h"

namespace {

using kivtest::HostProcess;
using kivtest::ProcessesOf;

const kivtest::Rgb8 kPlaceholder = {0x1d, 0x20, 0x26};
const kivtest::Rgb8 kEngineScene = {0x1e, 0x32, 0x5a};
constexpr int kWidth = 320, kHeight = 240;

class HostModesTest : public kivtest::XvfbTest, public ::testing::WithParamInterface<const char *> {
protected:
    // The host's environment beyond HOME and the leak suppressions.
    virtual std::vector<std::string> ExtraEnv() { return {}; }
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        engine_ = dir_.file(".kiv/curtestgl");
        mkdir(dir_.file(".kiv").c_str(), 0700);
        kivtest::WriteFile(engine_, kivtest::ReadFile(KIVENGINE_PATH));
        chmod(engine_.c_str(), 0500);
        kivtest::WriteFile(dir_.file("page.html"),
                           "<html><body><h1>Above</h1><embed type=application/x-kivplugin width=320 height=240 onstatus=status>"
                           "</body></html>");
        // GTK keeps memory to the end, which LeakSanitizer would report.
        std::vector<std::string> env = {"HOME=" + dir_.path(), "LSAN_OPTIONS=suppressions=" KIV_GTK3_LEAKS};
        for (const std::string &more : ExtraEnv())
            env.push_back(more);
        host_ = std::make_unique<HostProcess>(display_name(), dir_.file("page.html"), env,
                                              std::vector<std::string>{"--plugin", KIV_PLUGIN_PATH, "--mode", GetParam()});
        window_ = static_cast<Window>(strtoul(host_->Send("window 0").c_str(), nullptr, 16));
        ASSERT_NE(window_, 0u) << host_->Log();
        ASSERT_EQ(sscanf(host_->Send("element 0").c_str(), "%d %d", &ex_, &ey_), 2);
    }
    void TearDown() override
    {
        host_.reset();
        EXPECT_TRUE(ProcessesOf(engine_).empty()) << "engine processes left running";
        kivtest::XvfbTest::TearDown();
    }
    // The colour's pixels inside the element's rectangle and outside it.
    std::pair<long, long> Count(kivtest::Rgb8 colour)
    {
        kivtest::Screenshot shot;
        if (!kivtest::GrabWindow(dpy(), window_, &shot))
            return {-1, -1};
        long inside = kivtest::CountNear(shot, colour, 8, {ex_, ey_, kWidth, kHeight});
        return {inside, kivtest::CountNear(shot, colour, 8) - inside};
    }
    bool WaitForInside(kivtest::Rgb8 colour)
    {
        for (int i = 0; i < 100; i++) {
            if (Count(colour).first > kWidth * kHeight / 2)
                return true;
            host_->Send("sleep 0.1");
        }
        return false;
    }
    void Click()
    {
        std::string cmd = "DISPLAY=" + display_name() + " xdotool mousemove --window " + std::to_string(window_) + " " +
                          std::to_string(ex_ + 40) + " " + std::to_string(ey_ + 40) + " click 1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // The top-level window above the instance's.
    Window TopLevel()
    {
        Window top = window_, root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        while (XQueryTree(dpy(), top, &root, &parent, &children, &count) && parent != root) {
            if (children)
                XFree(children);
            children = nullptr;
            top = parent;
        }
        if (children)
            XFree(children);
        return top;
    }
    // A WM_PROTOCOLS message to the top-level window, as a window manager
    // sends it (WM_DELETE_WINDOW for the close button, WM_TAKE_FOCUS).
    void SendWindowManagerMessage(Window top, const char *protocol)
    {
        XEvent message = {};
        message.xclient.type = ClientMessage;
        message.xclient.window = top;
        message.xclient.message_type = XInternAtom(dpy(), "WM_PROTOCOLS", False);
        message.xclient.format = 32;
        message.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(), protocol, False));
        message.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy(), top, False, NoEventMask, &message);
        XSync(dpy(), False);
    }
    // The engine's window below the given one (it names itself "kivengine").
    Window EngineWindow(Window under)
    {
        Window root = 0, parent = 0, *children = nullptr, found = 0;
        unsigned int count = 0;
        if (!XQueryTree(dpy(), under, &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; i++) {
            char *name = nullptr;
            if (XFetchName(dpy(), children[i], &name) && name && std::string(name) == "kivengine")
                found = children[i];
            if (name)
                XFree(name);
            if (!found)
                found = EngineWindow(children[i]);
        }
        if (children)
            XFree(children);
        return found;
    }

    kivtest::TempDir dir_;
    std::string engine_;
    std::unique_ptr<HostProcess> host_;
    Window window_ = 0;
    int ex_ = 0, ey_ = 0;
};

TEST_P(HostModesTest, ClickAndScriptShowTheEngineInsideTheElement)
{
    ASSERT_TRUE(WaitForInside(kPlaceholder)) << "the placeholder\n" << host_->Log();

    Click();
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok") << host_->Log();
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    EXPECT_EQ(Count(kEngineScene).second, 0) << "the engine draws over nothing around the element";
    EXPECT_EQ(ProcessesOf(engine_).size(), 1u);

    // Stopped and started again by script.
    EXPECT_EQ(host_->Send("set 0 running bool false"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 0 10"), "ok");
    EXPECT_TRUE(WaitForInside(kPlaceholder)) << "the placeholder once the engine has gone\n" << host_->Log();
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok");
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    EXPECT_EQ(Count(kEngineScene).second, 0);

    if (std::string(GetParam()) == "qtwebkit") {
        // Scrolled 100 pixels: the engine's window moves with the element,
        // and is cut at the view's top instead of covering the bar.
        EXPECT_EQ(host_->Send("scroll 0 100"), "ok");
        ASSERT_EQ(sscanf(host_->Send("element 0").c_str(), "%d %d", &ex_, &ey_), 2);
        kivtest::Screenshot shot;
        bool moved = false;
        for (int i = 0; i < 50 && !moved; i++) {
            host_->Send("sleep 0.1");
            ASSERT_TRUE(kivtest::GrabWindow(dpy(), window_, &shot));
            moved = kivtest::CountNear(shot, kEngineScene, 8, {ex_, 17, kWidth, ey_ + kHeight - 17}) >
                        kWidth * (ey_ + kHeight - 17) / 2 &&
                    kivtest::CountNear(shot, kEngineScene, 8) ==
                        kivtest::CountNear(shot, kEngineScene, 8, {ex_, 17, kWidth, ey_ + kHeight - 17});
        }
        EXPECT_TRUE(moved) << host_->Log();
        EXPECT_EQ(kivtest::CountNear(shot, kEngineScene, 8, {0, 0, shot.width, 17}), 0) << "the bar stays clear";
    }

    EXPECT_EQ(host_->Send("destroy 0"), "NPERR 0");
    EXPECT_TRUE(ProcessesOf(engine_).empty());
    EXPECT_EQ(host_->Send("quit"), "bye");
    int status = host_->Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
}

// Started by script as the page opens, before any click or anything shown:
// in the QtWebKit mode, whose status bar lies below the view, the window
// sizes alone would put the engine that bar's height too low.
TEST_P(HostModesTest, ScriptStartBeforeAnyClickShowsTheEngineInsideTheElement)
{
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok") << host_->Log();
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    std::pair<long, long> counts;
    for (int i = 0; i < 50 && (counts = Count(kEngineScene)).second != 0; i++)
        host_->Send("sleep 0.1");  // the window is moved once the view's offset is seen
    EXPECT_EQ(counts.second, 0) << "the engine draws over the page around the element\n" << host_->Log();
    EXPECT_EQ(host_->Send("quit"), "bye");
    int status = host_->Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
}

// The window manager's close button on the host's window, as a user closes
// a browser window: the instance goes with it, the engine ends, and the
// host exits once its commands have ended. QtWebKit's view has no window of
// the instance's own to close.
TEST_P(HostModesTest, ClosingTheWindowEndsTheInstanceAndItsEngine)
{
    if (std::string(GetParam()) == "qtwebkit")
        GTEST_SKIP() << "the page's window is the view's";
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok") << host_->Log();
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    ASSERT_EQ(ProcessesOf(engine_).size(), 1u);

    // The close request a window manager sends the top-level window.
    SendWindowManagerMessage(TopLevel(), "WM_DELETE_WINDOW");

    int status = host_->Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
    EXPECT_NE(host_->Log().find("NPP_Destroy -> 0"), std::string::npos) << host_->Log();
    EXPECT_TRUE(ProcessesOf(engine_).empty()) << "the engine outlived its window";
}

// The game had the keyboard (a click into it), another program took the
// focus, and the user comes back to the browser's window, which a window
// manager activates: the keys typed then reach the game again, as key
// events with the pointer's place, the time and same_screen filled in.
TEST_P(HostModesTest, KeysReachTheGameAgainWhenItsWindowIsActivatedAgain)
{
    if (std::string(GetParam()) != "gtk3")
        GTEST_SKIP() << "the XEmbed mode, behind the GTK3 mode's socket";
    EXPECT_EQ(host_->Send("function status"), "ok");
    ASSERT_TRUE(WaitForInside(kPlaceholder)) << "the placeholder\n" << host_->Log();
    Click();
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok") << host_->Log();
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    Window engine = 0;
    ASSERT_TRUE(kivtest::WaitFor([&] { return (engine = EngineWindow(window_)) != 0; }));
    XSelectInput(dpy(), engine, KeyPressMask);  // the test sees what the engine is sent or typed
    Window focus = 0;
    int revert = 0;
    Click();  // into the game, which takes the keyboard
    ASSERT_TRUE(kivtest::WaitFor([&] {
        XGetInputFocus(dpy(), &focus, &revert);
        return focus == engine;
    })) << host_->Log();

    // Another program takes the focus.
    Window other = XCreateSimpleWindow(dpy(), DefaultRootWindow(dpy()), 700, 500, 40, 40, 0, 0, 0);
    XMapWindow(dpy(), other);
    XSync(dpy(), False);
    ASSERT_TRUE(kivtest::WaitFor([&] {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy(), other, &attrs) && attrs.map_state == IsViewable;
    }));
    XSetInputFocus(dpy(), other, RevertToParent, CurrentTime);
    XSync(dpy(), False);

    // The window manager activates the browser's window again.
    Window top = TopLevel();
    XSetInputFocus(dpy(), top, RevertToParent, CurrentTime);
    SendWindowManagerMessage(top, "WM_TAKE_FOCUS");
    // The browser sees the focus come back before the keys typed after it.

    std::string cmd = "DISPLAY=" + display_name() + " xdotool type --delay 50 wasd";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string statuses;
    for (int i = 0; i < 100 && statuses.find("Input: key d") == std::string::npos; i++) {
        host_->Send("sleep 0.05");
        statuses = host_->Send("calls status");
    }
    for (const char *key : {"w", "a", "s", "d"})
        EXPECT_NE(statuses.find(std::string("(string \"Input: key ") + key + "\")"), std::string::npos)
            << key << "\n" << statuses << "\n" << host_->Log();
    // What reached the engine's window carries the pointer's place there.
    Window root = 0, child = 0;
    int rootx = 0, rooty = 0, winx = 0, winy = 0;
    unsigned mask = 0;
    ASSERT_TRUE(XQueryPointer(dpy(), engine, &root, &child, &rootx, &rooty, &winx, &winy, &mask));
    ASSERT_NE(winx, 0);
    std::string got;
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy(), engine, KeyPress, &ev)) {
        const char *name = XKeysymToString(XLookupKeysym(&ev.xkey, 0));
        got += name ? name : "?";
        SCOPED_TRACE(name ? name : "?");
        EXPECT_EQ(ev.xkey.x, winx);
        EXPECT_EQ(ev.xkey.y, winy);
        EXPECT_EQ(ev.xkey.x_root, rootx);
        EXPECT_EQ(ev.xkey.y_root, rooty);
        EXPECT_TRUE(ev.xkey.same_screen);
        EXPECT_NE(ev.xkey.time, 0u);
        EXPECT_EQ(ev.xkey.root, DefaultRootWindow(dpy()));
    }
    EXPECT_EQ(got, "wasd");
    EXPECT_EQ(host_->Send("quit"), "bye");
    int status = host_->Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << host_->Log();
}

INSTANTIATE_TEST_SUITE_P(Families, HostModesTest, ::testing::Values("gtk2", "gtk3", "qtwebkit"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// A game that grabs the pointer (mouse look, the reference engine's
// KIVENGINE_MOUSELOOK): a click into the running engine grabs it on the
// engine's window and warps it to that window's centre, which must be the
// element's centre on the screen; motion then reaches the engine while the
// grab holds, and Escape lets it go.
class HostGrabTest : public HostModesTest {
protected:
    std::vector<std::string> ExtraEnv() override { return {"KIVENGINE_MOUSELOOK=1"}; }
    // The engine's statuses, as the page's onstatus heard them.
    void ListenToStatus()
    {
        host_->Send("function heard");
        ASSERT_EQ(host_->Send("set 0 onstatus function heard"), "true");
    }
    bool StatusIs(const std::string &text)
    {
        std::string want = "(string \"" + text + "\")";
        return kivtest::WaitFor([&] { return host_->Send("calls heard").find(want) != std::string::npos; },
                                std::chrono::seconds(10));
    }
    void Xdotool(const std::string &args)
    {
        std::string cmd = "DISPLAY=" + display_name() + " xdotool " + args;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
};

TEST_P(HostGrabTest, MouseLookGrabsAtTheElementAndSeesMotion)
{
    ListenToStatus();
    EXPECT_EQ(host_->Send("set 0 running bool true"), "true");
    EXPECT_EQ(host_->Send("wait 0 running 1 10"), "ok") << host_->Log();
    ASSERT_TRUE(WaitForInside(kEngineScene)) << host_->Log();
    Click();
    ASSERT_TRUE(StatusIs("Input: grabbed")) << host_->Send("calls heard");
    EXPECT_EQ(XGrabPointer(dpy(), DefaultRootWindow(dpy()), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              AlreadyGrabbed)
        << "the engine holds the pointer";
    // The warp put the pointer at the element's centre.
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ASSERT_TRUE(kivtest::WaitFor([&] {
        XQueryPointer(dpy(), window_, &root, &child, &rx, &ry, &wx, &wy, &mask);
        return wx == ex_ + kWidth / 2 && wy == ey_ + kHeight / 2;
    }, std::chrono::seconds(10)))
        << "pointer at " << wx << "," << wy << ", the element's centre at " << ex_ + kWidth / 2 << ","
        << ey_ + kHeight / 2;
    Xdotool("mousemove_relative -- 7 -3");
    EXPECT_TRUE(StatusIs("Input: look 7,-3")) << host_->Send("calls heard");
    Xdotool("key Escape");
    EXPECT_TRUE(StatusIs("Input: released")) << host_->Send("calls heard");
    EXPECT_EQ(XGrabPointer(dpy(), DefaultRootWindow(dpy()), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    XUngrabPointer(dpy(), CurrentTime);
}

INSTANTIATE_TEST_SUITE_P(Families, HostGrabTest, ::testing::Values("gtk2", "qtwebkit"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
