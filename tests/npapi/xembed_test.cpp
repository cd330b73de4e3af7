// The XEmbed mode on a real X server: the front end's NPP operations called
// directly with the fake browser's table, a plain window of the test's
// connection standing in for the browser's socket, and the test playing the
// embedder's side of the protocol.
#include "xvfb.h"  // GoogleTest before Xlib

#include <X11/Xatom.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "browser_loop.h"
#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_mode.h"
#include "npapi/np_xconn.h"
#include "npapi/np_xwindow.h"
#include "plugin/plug_context.h"
#include "test_support.h"
#include "window_report.h"

namespace {

using kivtest::FakeBrowser;

class XembedTest : public kivtest::XvfbTest {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        // A start looks for the engine here, and finds none.
        const char *home = getenv("HOME");
        savedhome_ = home ? home : "";
        setenv("HOME", home_.path().c_str(), 1);
        FakeBrowser::Reset();
        FakeBrowser::toolkit = NPNVGtk2;
        FakeBrowser::xembed = true;
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
        ASSERT_TRUE(x.embedding);
        xembed_ = XInternAtom(dpy(), "_XEMBED", False);
    }
    void TearDown() override
    {
        for (NPP_t &npp : npps_)
            if (npp.pdata)
                NPP_Destroy(&npp, nullptr);
        kivhost::Runtime_RunPending();
        NP_Shutdown();  // a start's engine download ends with the plug-in
        setenv("HOME", savedhome_.c_str(), 1);
        kivtest::XvfbTest::TearDown();
    }
    NPP New()
    {
        NPP npp = &npps_[used_++];
        kivhost::Runtime_SetInstanceLive(npp, true);  // its queued calls run
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_New(type, npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        return npp;
    }
    static pluginctx_t *Ctx(NPP npp) { return static_cast<pluginctx_t *>(npp->pdata); }
    static Window Client(NPP npp) { return Ctx(npp)->windowtarget.xwindow; }
    // The browser's socket: a mapped window whose children the test sees.
    Window Socket(int width, int height)
    {
        Window socket = CreateParent(0, 0, width, height, 0x808080);
        XSelectInput(dpy(), socket, SubstructureNotifyMask);
        XSync(dpy(), False);
        return socket;
    }
    void SetWindow(NPP npp, Window socket, unsigned width, unsigned height)
    {
        kivtest::WindowReport report(dpy(), socket, width, height, NPWindowTypeWindow);
        ASSERT_EQ(NPP_SetWindow(npp, &report.window), NPERR_NO_ERROR);
    }
    template <typename Check>
    bool RunUntil(Check check)
    {
        return kivtest::RunBrowserUntil(dpy(), check);
    }
    // An XEmbed message the test's connection got for the window, by number.
    bool GotXembed(Window window, long message)
    {
        XEvent ev;
        while (XCheckTypedWindowEvent(dpy(), window, ClientMessage, &ev))
            if (ev.xclient.message_type == xembed_ && ev.xclient.data.l[1] == message)
                return true;
        return false;
    }
    void SendXembed(Window to, long message)
    {
        XEvent ev = {};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = to;
        ev.xclient.message_type = xembed_;
        ev.xclient.format = 32;
        ev.xclient.data.l[1] = message;
        XSendEvent(dpy(), to, False, NoEventMask, &ev);
        XSync(dpy(), False);
    }
    // An event sent as the embedder sends it to its client.
    void SendToClient(Window client, int type, unsigned detail, long mask)
    {
        XEvent ev = {};
        ev.xany.type = type;
        ev.xany.window = client;
        ev.xbutton.root = DefaultRootWindow(dpy());
        ev.xbutton.button = detail;
        ev.xbutton.same_screen = True;
        if (type == KeyPress)
            ev.xkey.keycode = detail;
        XSendEvent(dpy(), client, False, mask, &ev);
        XSync(dpy(), False);
    }

    kivtest::TempDir home_;
    std::string savedhome_;
    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    NPP_t npps_[4] = {};
    int used_ = 0;
    Atom xembed_ = 0;
};

TEST_F(XembedTest, TakenOnlyWhereTheBrowserOffersItAndAnsweredInOneByte)
{
    const struct {
        const char *browser;
        int toolkit;
        bool xembed;
        bool asynccall;
        const char *mode;
    } cases[] = {
        {"GTK, XEmbed offered", NPNVGtk2, true, true, "XEmbed"},
        {"GTK, XEmbed not offered", NPNVGtk2, false, true, "Xt"},
        {"not GTK, XEmbed offered", 0, true, true, "window"},
        // Events on the plug-in's own connection reach the main thread only
        // through the browser's asynchronous call.
        {"GTK, XEmbed offered, no asynchronous call", NPNVGtk2, true, false, "Xt"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.browser);
        FakeBrowser::toolkit = c.toolkit;
        FakeBrowser::xembed = c.xembed;
        browser_.pluginthreadasynccall = c.asynccall ? FakeBrowser::Table().pluginthreadasynccall : nullptr;
        NPP npp = New();
        npkivinstance_t *inst = NPKIV_FindInstance(npp);
        ASSERT_NE(inst, nullptr);
        EXPECT_STREQ(inst->mode->name, c.mode);
        // Some browsers pass a wider integer for the answer.
        uint32_t answer = 0x5a5a5a00u;
        NPError err = NPP_GetValue(npp, NPPVpluginNeedsXEmbed, &answer);
        if (std::string(c.mode) == "XEmbed") {
            EXPECT_EQ(err, NPERR_NO_ERROR);
            EXPECT_EQ(answer, 0x5a5a5a01u) << "one byte written";
        } else {
            EXPECT_EQ(err, NPERR_INVALID_PARAM);
            EXPECT_EQ(answer, 0x5a5a5a00u);
        }
        EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
    }
}

TEST_F(XembedTest, ClientWindowFollowsTheSocketAndGoesWithTheInstance)
{
    NPP npp = New();
    Window socket = Socket(320, 240);
    SetWindow(npp, socket, 320, 240);
    Window client = Client(npp);
    ASSERT_NE(client, 0u);
    EXPECT_NE(client, socket) << "the engine is told the client window";
    EXPECT_EQ(Children(socket), std::vector<Window>{client});

    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    Atom info = XInternAtom(dpy(), "_XEMBED_INFO", False);
    ASSERT_EQ(XGetWindowProperty(dpy(), client, info, 0, 2, False, info, &type, &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(format, 32);
    auto *words = reinterpret_cast<unsigned long *>(data);
    EXPECT_EQ(words[0], 0u) << "protocol version";
    EXPECT_EQ(words[1], 1u) << "XEMBED_MAPPED";
    XFree(data);

    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(dpy(), client, &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    EXPECT_EQ(attrs.width, 320);
    EXPECT_EQ(attrs.height, 240);
    // The placeholder shows in it.
    const kivtest::Rgb8 background = {0x1d, 0x20, 0x26};
    EXPECT_TRUE(RunUntil([&] {
        kivtest::Screenshot shot;
        return kivtest::GrabWindow(dpy(), client, &shot) && kivtest::CountNear(shot, background, 4) > 320 * 240 / 2;
    }));

    // A new size from the browser; then one the embedder gives the client
    // itself, as a socket does when its allocation changes.
    SetWindow(npp, socket, 400, 300);
    ASSERT_TRUE(XGetWindowAttributes(dpy(), client, &attrs));
    EXPECT_EQ(attrs.width, 400);
    EXPECT_EQ(attrs.height, 300);
    EXPECT_EQ(Client(npp), client);
    EXPECT_EQ(Ctx(npp)->windowwidth, 400);
    XResizeWindow(dpy(), client, 200, 100);
    EXPECT_TRUE(RunUntil([&] { return Ctx(npp)->windowwidth == 200 && Ctx(npp)->windowheight == 100; }));

    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
    XSync(dpy(), False);
    EXPECT_TRUE(Children(socket).empty());
    EXPECT_EQ(TakeXError(), 0);
}

// The browser hands over another socket: while the old one lives, and after
// it went away with the client inside it (the only instance, so the
// plug-in's connection is made anew).
TEST_F(XembedTest, ANewSocketGetsANewClient)
{
    NPP npp = New();
    Window first = Socket(320, 240);
    SetWindow(npp, first, 320, 240);
    Window client = Client(npp);
    ASSERT_NE(client, 0u);

    Window second = Socket(200, 100);
    SetWindow(npp, second, 200, 100);
    Window moved = Client(npp);  // may reuse the old one's id on a new connection
    EXPECT_TRUE(Children(first).empty()) << "the old client goes";
    EXPECT_EQ(Children(second), std::vector<Window>{moved});

    XDestroyWindow(dpy(), second);
    XSync(dpy(), False);
    Window third = Socket(200, 100);
    SetWindow(npp, third, 200, 100);
    ASSERT_EQ(Children(third).size(), 1u);
    EXPECT_EQ(Children(third)[0], Client(npp));
    EXPECT_TRUE(RunUntil([&] {
        kivtest::Screenshot shot;
        return kivtest::GrabWindow(dpy(), Client(npp), &shot) &&
               kivtest::CountNear(shot, {0x1d, 0x20, 0x26}, 4) > 200 * 100 / 2;
    })) << "the placeholder in the new client";
    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
}

TEST_F(XembedTest, LeftClickStartsAndAsksForTheKeyboardWhichThenReachesTheEngine)
{
    NPP npp = New();
    Window socket = Socket(320, 240);
    SetWindow(npp, socket, 320, 240);
    Window client = Client(npp);
    ASSERT_NE(client, 0u);
    pluginctx_t *ctx = Ctx(npp);

    // The plug-in handles its connection's events in order: once the resize
    // after the press is seen, the press has been handled.
    SendToClient(client, ButtonPress, 3, NoEventMask);
    XResizeWindow(dpy(), client, 321, 240);
    ASSERT_TRUE(RunUntil([&] { return ctx->windowwidth == 321; }));
    EXPECT_EQ(ctx->contextthread, nullptr) << "only the left button starts";
    EXPECT_FALSE(GotXembed(socket, 3));

    SendToClient(client, ButtonPress, 1, NoEventMask);
    EXPECT_TRUE(RunUntil([&] { return ctx->contextthread != nullptr; }));
    EXPECT_TRUE(RunUntil([&] { return GotXembed(socket, 3); })) << "REQUEST_FOCUS to the embedder";

    // The engine's window inside the client, made by another connection.
    Window engine = XCreateSimpleWindow(dpy(), client, 0, 0, 320, 240, 0, 0, 0);
    XSelectInput(dpy(), engine, KeyPressMask);
    XMapWindow(dpy(), engine);
    XSync(dpy(), False);
    // Keys the embedder forwards go on to the engine only while the client
    // has the focus (handled in order: a later key seen means the earlier
    // ones were handled).
    std::vector<unsigned> got;
    auto keysUntil = [&](unsigned last) {
        return RunUntil([&] {
            XEvent ev;
            while (XCheckTypedWindowEvent(dpy(), engine, KeyPress, &ev)) {
                got.push_back(ev.xkey.keycode);
                // The pointer's place, which the embedder sent zeroed.
                Window root = 0, child = 0;
                int rootx = 0, rooty = 0, winx = 0, winy = 0;
                unsigned mask = 0;
                XQueryPointer(dpy(), engine, &root, &child, &rootx, &rooty, &winx, &winy, &mask);
                EXPECT_EQ(ev.xkey.x, winx);
                EXPECT_EQ(ev.xkey.y, winy);
                EXPECT_EQ(ev.xkey.x_root, rootx);
                EXPECT_EQ(ev.xkey.y_root, rooty);
                EXPECT_NE(ev.xkey.x_root, 0);
                EXPECT_TRUE(ev.xkey.same_screen);
            }
            return !got.empty() && got.back() == last;
        });
    };
    SendToClient(client, KeyPress, 38, KeyPressMask);
    SendXembed(client, 4);  // FOCUS_IN
    SendToClient(client, KeyPress, 39, KeyPressMask);
    SendXembed(client, 5);  // FOCUS_OUT
    SendToClient(client, KeyPress, 40, KeyPressMask);
    SendXembed(client, 4);
    SendToClient(client, KeyPress, 41, KeyPressMask);
    ASSERT_TRUE(keysUntil(41));
    EXPECT_EQ(got, (std::vector<unsigned>{39, 41}));

    Plug_StopContext(ctx, 1);
    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
}

// The browser's window deactivated and activated again: the client asks
// for the keyboard back only when it had it and the embedder has not given
// it back by the activation.
TEST_F(XembedTest, ActivatedAgainTheClientAsksBackForTheKeyboardItHad)
{
    NPP npp = New();
    Window socket = Socket(320, 240);
    SetWindow(npp, socket, 320, 240);
    Window client = Client(npp);
    ASSERT_NE(client, 0u);
    constexpr long in = 4, out = 5, activate = 1, deactivate = 2;
    const struct {
        const char *name;
        std::vector<long> messages;
        bool asks;
    } cases[] = {
        {"had it, not given back", {in, deactivate, out, activate}, true},
        {"had it, the focus left with the deactivation", {in, out, deactivate, activate}, false},
        {"never had it", {deactivate, activate}, false},
        {"given back before the activation", {in, deactivate, out, in, activate}, false},
        {"an activation without a deactivation", {out, activate}, false},
    };
    int width = 320;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        GotXembed(socket, 3);  // forgets what came before
        for (long message : c.messages)
            SendXembed(client, message);
        // Handled in order: once the resize after them is seen, so are they.
        XResizeWindow(dpy(), client, ++width, 240);
        ASSERT_TRUE(RunUntil([&] { return Ctx(npp)->windowwidth == width; }));
        XSync(dpy(), False);
        EXPECT_EQ(GotXembed(socket, 3), c.asks) << "REQUEST_FOCUS";
        SendXembed(client, out);
    }
    EXPECT_EQ(NPP_Destroy(npp, nullptr), NPERR_NO_ERROR);
}

// Two embedded instances; the watcher of the plug-in's connection queues its
// drains through the first. That one is destroyed just as the watcher is
// about to hand a drain on through it (held there by the hook until the
// destruction has returned, or for a bound when the destruction rightly
// waits for the call): the browser must get the call while the NPP is live.
std::atomic<NPP> heldnpp{nullptr};
std::atomic<bool> heldreached{false}, helddestroyed{false};

void HoldCallThrough(NPP npp)
{
    if (npp != heldnpp.load())
        return;
    heldreached = true;
    kivtest::WaitFor([] { return helddestroyed.load(); }, std::chrono::milliseconds(300));
}

TEST_F(XembedTest, AnInstanceDestroyedAsTheWatcherCallsThroughItIsLiveForTheCall)
{
    NPP first = New(), second = New();
    heldnpp = first;
    npkiv_xconn_beforecall = HoldCallThrough;  // before the watcher starts
    SetWindow(first, Socket(320, 240), 320, 240);
    SetWindow(second, Socket(200, 100), 200, 100);
    ASSERT_NE(Client(first), 0u);
    ASSERT_NE(Client(second), 0u);
    int refused = kivhost::Runtime_RefusedCalls();

    XResizeWindow(dpy(), Client(first), 321, 240);  // wakes the watcher
    XSync(dpy(), False);
    ASSERT_TRUE(kivtest::WaitFor([] { return heldreached.load(); }));
    EXPECT_EQ(NPP_Destroy(first, nullptr), NPERR_NO_ERROR);
    kivhost::Runtime_SetInstanceLive(first, false);  // the browser frees it
    helddestroyed = true;

    // The other instance still gets its events through the watcher, which
    // by then has made the held call.
    XResizeWindow(dpy(), Client(second), 201, 100);
    EXPECT_TRUE(RunUntil([&] { return Ctx(second)->windowwidth == 201; }));
    EXPECT_EQ(kivhost::Runtime_RefusedCalls(), refused) << "a call named a freed NPP";
    EXPECT_EQ(NPP_Destroy(second, nullptr), NPERR_NO_ERROR);  // the watcher ends with it
    npkiv_xconn_beforecall = nullptr;
}

}  // namespace
