// The windowless mode on a real X server, with the fake browser answering as
// QtWebKit does: windowed plug-ins refused, windowless offered, a top-level
// window of the test's standing in for the browser's, and the element's
// rectangle given by a small page-script object.
#include "plugin_fixture.h"  // before Xlib, whose macros (Status) it would meet
#include "xvfb.h"            // GoogleTest before Xlib

#include <X11/Xutil.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "browser_loop.h"
#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_mode.h"
#include "npapi/np_xwindow.h"
#include "window_report.h"

namespace {

using kivtest::FakeBrowser;

// The plug-in's element: getBoundingClientRect gives the element itself,
// whose "left" and "top" are what the test sets.
// It counts the calls into it, and those made while the test is inside one
// of the plug-in's NPP operations: QtWebKit crashes when page script runs
// from a call it makes while tearing a page down.
struct Element {
    NPObject header;
    double left = 0, top = 0;
    double width = 0;  // the CSS width; 0 stands for the NPWindow's
    int asked = 0;
    int askedinside = 0;
};
Element element;
bool insidecall = false;

// Marks the span of one NPP operation for the element's count.
struct InsideCall {
    InsideCall() { insidecall = true; }
    ~InsideCall() { insidecall = false; }
};

bool ElementInvoke(NPObject *obj, NPIdentifier name, const NPVariant *, uint32_t, NPVariant *result)
{
    if (name != kivhost::Runtime_StringIdentifier("getBoundingClientRect"))
        return false;
    element.asked++;
    element.askedinside += insidecall;
    obj->referenceCount++;
    result->type = NPVariantType_Object;
    result->value.objectValue = obj;
    return true;
}

bool ElementGet(NPObject *, NPIdentifier name, NPVariant *result)
{
    const std::pair<const char *, double> fields[] = {
        {"left", element.left}, {"top", element.top}, {"width", element.width}};
    for (auto &field : fields) {
        if (name == kivhost::Runtime_StringIdentifier(field.first)) {
            result->type = NPVariantType_Double;
            result->value.doubleValue = field.second;
            return true;
        }
    }
    return false;
}

NPClass elementclass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, ElementInvoke, nullptr,
                        nullptr, ElementGet, nullptr, nullptr, nullptr, nullptr};

// Without Composite, as a server without it: the engine's window over the page.
class WindowlessTest : public kivtest::XvfbTest {
protected:
    std::vector<std::string> ServerArguments() override { return {"-extension", "Composite"}; }
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        home_ = std::make_unique<kivtest::EngineHome>();
        home_->InstallEngine(kivtest::ScriptEngine(dir_.path()));
        // The browser's top-level, at (50, 60) on the screen.
        toplevel_ = CreateParent(50, 60, 640, 480, 0x808080);
        FakeBrowser::Reset();
        FakeBrowser::windowless = true;
        FakeBrowser::xdisplay = dpy();
        FakeBrowser::netscapewindow = toplevel_;
        element = {};
        element.header._class = &elementclass;
        element.header.referenceCount = 1;
        FakeBrowser::element = &element.header;
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
        ASSERT_TRUE(x.embedding);
    }
    void TearDown() override
    {
        if (npp_.pdata)
            NPP_Destroy(&npp_, nullptr);
        kivhost::Runtime_RunPending();
        NP_Shutdown();
        kivhost::Runtime_ClearFunctions();  // and the listeners the page was given
        home_.reset();
        kivtest::XvfbTest::TearDown();
    }
    void New()
    {
        kivhost::Runtime_SetInstanceLive(&npp_, true);
        char type[] = "application/x-kivplugin";
        ASSERT_EQ(NPP_New(type, &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    }
    pluginctx_t *Ctx() { return static_cast<pluginctx_t *>(npp_.pdata); }
    Window EngineWindow() { return Ctx()->windowtarget.xwindow; }
    // As QtWebKit reports it: a drawable, no window, at (0, 0), with the
    // element's visible part.
    // The browser's loop then runs what the plug-in queued.
    void SetWindow(NPRect visible)
    {
        SetWindowOnly(visible);
        kivhost::Runtime_RunPending();
    }
    void SetWindowOnly(NPRect visible)
    {
        kivtest::WindowReport report(dpy(), 0, 320, 240, NPWindowTypeDrawable);
        report.window.clipRect = visible;
        InsideCall inside;
        ASSERT_EQ(NPP_SetWindow(&npp_, &report.window), NPERR_NO_ERROR);
    }
    int16_t HandleEvent(XEvent *event)
    {
        InsideCall inside;
        return NPP_HandleEvent(&npp_, event);
    }
    // A press in the element as the browser hands it over, with the element
    // at (100, 80) in the top-level, which is at (50, 60) on the screen.
    XEvent Press(int button, int px, int py)
    {
        XEvent press = {};
        press.xbutton.type = ButtonPress;
        press.xbutton.button = static_cast<unsigned>(button);
        press.xbutton.x = px;
        press.xbutton.y = py;
        press.xbutton.x_root = 50 + 100 + px;
        press.xbutton.y_root = 60 + 80 + py;
        return press;
    }
    // The exposure the browser hands over to have the area of the element
    // painted into its drawable.
    XEvent Exposure(Drawable drawable, int x, int y, int width, int height)
    {
        XEvent expose = {};
        expose.xgraphicsexpose.type = GraphicsExpose;
        expose.xgraphicsexpose.display = dpy();
        expose.xgraphicsexpose.drawable = drawable;
        expose.xgraphicsexpose.x = x;
        expose.xgraphicsexpose.y = y;
        expose.xgraphicsexpose.width = width;
        expose.xgraphicsexpose.height = height;
        return expose;
    }
    // The browser paints the element, into a drawable of its own.
    void PaintElement()
    {
        Pixmap drawable = XCreatePixmap(dpy(), toplevel_, 320, 240, 24);
        XSync(dpy(), False);
        XEvent expose = Exposure(drawable, 0, 0, 320, 240);
        EXPECT_EQ(HandleEvent(&expose), 1);
        XFreePixmap(dpy(), drawable);
    }
    template <typename Check>
    bool RunUntil(Check check)
    {
        return kivtest::RunBrowserUntil(dpy(), check);
    }
    struct Geometry {
        int x, y, width, height;
        bool viewable;
        bool operator==(const Geometry &) const = default;
        friend void PrintTo(const Geometry &g, std::ostream *os)
        {
            *os << g.width << "x" << g.height << "+" << g.x << "+" << g.y << (g.viewable ? " shown" : " hidden");
        }
    };
    Geometry GeometryOf(Window window)
    {
        XWindowAttributes a = {};
        XGetWindowAttributes(dpy(), window, &a);
        return {a.x, a.y, a.width, a.height, a.map_state == IsViewable};
    }

    kivtest::TempDir dir_;
    std::unique_ptr<kivtest::EngineHome> home_;
    Window toplevel_ = 0;
    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    NPP_t npp_ = {};
};

TEST_F(WindowlessTest, ChosenWhereWindowedPluginsAreRefused)
{
    const struct {
        const char *browser;
        int toolkit;
        bool windowless;
        const char *mode;
    } cases[] = {
        {"QtWebKit: no GTK, windowless offered", 0, true, "windowless"},
        {"no GTK, windowless not offered", 0, false, "window"},
        {"GTK: windows are given", NPNVGtk2, true, "Xt"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.browser);
        FakeBrowser::toolkit = c.toolkit;
        FakeBrowser::windowless = c.windowless;
        FakeBrowser::setvalues.clear();
        New();
        EXPECT_STREQ(NPKIV_FindInstance(&npp_)->mode->name, c.mode);
        bool asked = !FakeBrowser::setvalues.empty() && FakeBrowser::setvalues[0] ==
                                                             std::pair<int, void *>(NPPVpluginWindowBool, nullptr);
        EXPECT_EQ(asked, std::string(c.mode) == "windowless") << "NPN_SetValue(NPPVpluginWindowBool, false)";
        EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
    }
}

TEST_F(WindowlessTest, PlaceholderInTheExposedDrawableAndTheEngineInAClippedWindowAtTheElement)
{
    New();
    SetWindow({0, 0, 240, 320});
    Window engine = EngineWindow();
    ASSERT_NE(engine, 0u);
    Window clip = ParentOf(engine);
    EXPECT_EQ(ParentOf(clip), toplevel_);
    EXPECT_FALSE(GeometryOf(clip).viewable) << "hidden while no engine runs";

    // An exposure with the element's drawable: the placeholder goes there.
    Pixmap drawable = XCreatePixmap(dpy(), toplevel_, 320, 240, 24);
    XEvent expose = Exposure(drawable, 0, 0, 320, 240);
    XSync(dpy(), False);  // the plug-in draws from a connection of its own
    EXPECT_EQ(HandleEvent(&expose), 1);
    XImage *image = XGetImage(dpy(), drawable, 0, 0, 320, 240, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 5, 5) & 0xffffff, 0x1d2026u) << "the placeholder's background";
    XDestroyImage(image);
    XFreePixmap(dpy(), drawable);

    // The page's view sits 17 pixels down in the top-level, and the element
    // at (90, 63) in the view: a press at (10, 20) in the element is at
    // (50 + 100 + 10, 60 + 80 + 20) on the screen.
    element.left = 90;
    element.top = 63;
    XEvent press = Press(3, 10, 20);
    EXPECT_EQ(HandleEvent(&press), 0);
    EXPECT_EQ(Ctx()->contextthread, nullptr) << "only the left button starts";
    press.xbutton.button = 1;
    EXPECT_EQ(HandleEvent(&press), 1);
    ASSERT_TRUE(RunUntil([&] { return GeometryOf(clip).viewable; })) << "shown once the engine runs";
    EXPECT_EQ(GeometryOf(clip), (Geometry{100, 80, 320, 240, true}));
    EXPECT_GT(FakeBrowser::invalidations, 0) << "status changes ask for an exposure";

    // Scrolled until the element's top is 150 pixels above the view's: the
    // view shows its lower 90 rows, at the view's top. The clipping parent
    // covers only those.
    element.top = -150;
    SetWindow({150, 0, 240, 320});
    EXPECT_EQ(GeometryOf(clip), (Geometry{100, 17, 320, 90, true}));
    EXPECT_EQ(GeometryOf(engine), (Geometry{0, -150, 320, 240, true}));
    // Scrolled out: hidden; back: shown again.
    element.top = -400;
    SetWindow({0, 0, 0, 0});
    EXPECT_FALSE(GeometryOf(clip).viewable);
    element.top = 63;
    SetWindow({0, 0, 240, 320});
    EXPECT_EQ(GeometryOf(clip), (Geometry{100, 80, 320, 240, true}));

    // The windows go with the instance.
    EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
    XSync(dpy(), False);
    EXPECT_EQ(ParentOf(clip), 0u);
    TakeXError();  // the query about the window that went away
    EXPECT_EQ(element.askedinside, 0) << "page script from inside a browser call";
}

// What the page is asked for comes from the browser's loop, never from
// inside NPP_SetWindow, NPP_HandleEvent or NPP_Destroy, and an ask still
// queued when the instance goes does nothing.
TEST_F(WindowlessTest, PageScriptOnlyFromTheBrowsersLoop)
{
    New();
    SetWindowOnly({0, 0, 240, 320});
    EXPECT_EQ(element.asked, 0) << "asked inside NPP_SetWindow";
    kivhost::Runtime_RunPending();
    EXPECT_EQ(element.asked, 1) << "asked once from the loop";

    // Reports and presses in a burst ask once between them.
    element.asked = 0;
    XEvent press = Press(3, 0, 0);
    SetWindowOnly({0, 0, 240, 320});
    HandleEvent(&press);
    SetWindowOnly({0, 10, 240, 320});
    EXPECT_EQ(element.asked, 0);
    kivhost::Runtime_RunPending();
    EXPECT_EQ(element.asked, 1);

    // The page is unloaded but the instance not yet destroyed (QtWebKit
    // closing a view, with the element already freed inside it): a report
    // then asks nothing.
    element.asked = 0;
    kivhost::Runtime_FireWindowEvent("unload");
    SetWindow({0, 0, 240, 320});
    EXPECT_EQ(element.asked, 0) << "the element of a page that has gone was asked";
    NPKIV_FindInstance(&npp_)->pageleaving = 0;

    // The page goes with an ask queued: the ask finds no instance.
    element.asked = 0;
    SetWindowOnly({0, 0, 240, 320});
    {
        InsideCall inside;
        EXPECT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);
    }
    kivhost::Runtime_RunPending();
    EXPECT_EQ(element.asked, 0) << "the page of a destroyed instance was asked";
    EXPECT_EQ(element.askedinside, 0);
}

// Without Composite the window follows what page script tells: hidden with
// the page, placed through the frames it lies in, scaled by the zoom.
TEST_F(WindowlessTest, TheWindowFollowsThePagesVisibilityFramesAndZoom)
{
    New();
    SetWindow({0, 0, 240, 320});
    Window clip = ParentOf(EngineWindow());
    PaintElement();
    // The view 17 pixels down in the top-level, told by a press, and the engine running.
    element.left = 90;
    element.top = 63;
    XEvent press = Press(1, 10, 20);
    EXPECT_EQ(HandleEvent(&press), 1);
    ASSERT_TRUE(RunUntil([&] { return GeometryOf(clip).viewable; }));

    const Geometry placed = {100, 80, 320, 240, true};
    const struct {
        const char *page;
        const char *frames;  // what the page's script says of its frames
        double left, top, width;
        bool shown;
    } cases[] = {
        {"in view", "0 0 0", 90, 63, 0, true},
        {"hidden (another tab)", "1 0 0", 90, 63, 0, false},
        {"in a frame at (30, 40) of the top view", "0 30 40", 60, 23, 0, true},
        {"in a frame of another origin", "cross", 90, 63, 0, false},
        {"zoomed to 200 %", "0 0 0", 45, 31.5, 160, true},
        {"back in view", "0 0 0", 90, 63, 0, true},
    };
    const std::string script =
        "(function () { var w = window, x = 0, y = 0;"
        " while (w.parent !== w) { var f = null; try { f = w.frameElement; } catch (e) {}"
        " if (!f) return 'cross';"
        " var r = f.getBoundingClientRect(); x += r.left + f.clientLeft; y += r.top + f.clientTop; w = w.parent; }"
        " return (document.hidden ? '1 ' : '0 ') + x + ' ' + y; })()";
    for (auto &c : cases) {
        SCOPED_TRACE(c.page);
        FakeBrowser::evaluations[script] = c.frames;
        element.left = c.left;
        element.top = c.top;
        element.width = c.width;
        SetWindow({0, 0, 240, 320});
        if (c.shown)
            EXPECT_EQ(GeometryOf(clip), placed);
        else
            EXPECT_FALSE(GeometryOf(clip).viewable);
    }
    EXPECT_EQ(element.askedinside, 0);
}

// The window over the page: when the user leaves the browser window and
// comes back while the game had the keyboard, the game gets it again; once
// the browser took it back from the game, coming back leaves it there.
TEST_F(WindowlessTest, TheGameGetsTheKeyboardBackWithTheBrowserWindow)
{
    New();
    SetWindow({0, 0, 240, 320});
    PaintElement();
    XEvent press = Press(1, 10, 20);
    EXPECT_EQ(HandleEvent(&press), 1);
    Window clip = ParentOf(EngineWindow());
    ASSERT_TRUE(RunUntil([&] { return GeometryOf(clip).viewable; }));
    // The engine's own window inside the plug-in's, which takes the focus
    // on a click into it, as the engine does.
    Window game = XCreateSimpleWindow(dpy(), EngineWindow(), 0, 0, 320, 240, 0, 0, 0);
    XSelectInput(dpy(), game, FocusChangeMask);  // each time it gets the focus
    XMapWindow(dpy(), game);
    Window other = CreateParent(700, 10, 50, 50, 0xffffff);
    auto focus = [&](Window to) {
        XSetInputFocus(dpy(), to, RevertToParent, CurrentTime);
        XSync(dpy(), False);
    };
    auto focused = [&] {
        Window at = 0;
        int revert = 0;
        XGetInputFocus(dpy(), &at, &revert);
        return at;
    };
    const struct {
        const char *what;
        bool browsertook;  // the browser took the focus from the game before the user left
        bool back;         // the game has it again once the browser window has it
    } cases[] = {
        {"the game had the keyboard", false, true},
        {"the browser had taken it back", true, false},
        {"the game took it again", false, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        focus(other);  // so that the click's focus is a change
        focus(game);
        if (c.browsertook)
            focus(toplevel_);
        focus(other);
        focus(toplevel_);
        if (c.back) {
            EXPECT_TRUE(RunUntil([&] { return focused() == game; }))
                << "the game did not get the keyboard back";
        }
    }
    // The plug-in handles its connection's events in order: once the last
    // case has its answer, the one that should have left the focus with the
    // browser was handled too. The game got the focus from the test once a
    // case and back from the plug-in once for each case that says so.
    int gains = 0;
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy(), game, FocusIn, &ev))
        gains++;
    EXPECT_EQ(gains, 3 + 2) << "the focus went back to the game after the browser had taken it";
    EXPECT_EQ(element.askedinside, 0);
}

// With Composite and Damage: the engine's window is kept off screen and its
// picture copied into the exposed drawable.
class ComposedTest : public WindowlessTest {
protected:
    std::vector<std::string> ServerArguments() override { return {}; }
    unsigned long PixelAt(Drawable d, int px, int py)
    {
        XImage *image = XGetImage(dpy(), d, px, py, 1, 1, AllPlanes, ZPixmap);
        unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
        if (image)
            XDestroyImage(image);
        return pixel;
    }
    Window Focus()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy(), &focus, &revert);
        return focus;
    }
};

TEST_F(ComposedTest, FramesReachTheExposedAreaAndInputReachesTheEngine)
{
    New();
    SetWindow({0, 0, 240, 320});
    Window engine = EngineWindow();
    ASSERT_NE(engine, 0u);
    EXPECT_EQ(ParentOf(engine), toplevel_) << "a window of the top-level, kept off screen";
    EXPECT_TRUE(GeometryOf(engine).viewable) << "mapped: grabs and warps on it work";
    XSelectInput(dpy(), engine, ButtonPressMask);  // stands in for the engine's own selection

    XEvent start = Press(1, 10, 10);
    EXPECT_EQ(HandleEvent(&start), 1);
    ASSERT_TRUE(RunUntil([&] { return Ctx()->running != 0; }));
    EXPECT_EQ(GeometryOf(engine), (Geometry{100, 80, 320, 240, true})) << "at the element's place";

    // The engine draws a frame: the browser is asked for an exposure.
    int before = FakeBrowser::invalidations;
    GC gc = XCreateGC(dpy(), engine, 0, nullptr);
    XSetForeground(dpy(), gc, 0xff0000);
    XFillRectangle(dpy(), engine, gc, 0, 0, 320, 240);
    XSync(dpy(), False);
    ASSERT_TRUE(RunUntil([&] { return FakeBrowser::invalidations > before; })) << "no exposure asked for a frame";
    kivtest::Screenshot shot;
    ASSERT_TRUE(kivtest::GrabWindow(dpy(), toplevel_, &shot));
    EXPECT_EQ(kivtest::CountNear(shot, {0xff, 0, 0}, 8, {0, 0, 640, 480}), 0) << "the frame showed on the screen";

    // Copied into the exposed area only.
    Pixmap drawable = XCreatePixmap(dpy(), toplevel_, 320, 240, 24);
    XSetForeground(dpy(), gc, 0x0000ff);
    XFillRectangle(dpy(), drawable, gc, 0, 0, 320, 240);
    XSync(dpy(), False);
    XEvent expose = Exposure(drawable, 10, 20, 100, 50);
    EXPECT_EQ(HandleEvent(&expose), 1);
    EXPECT_EQ(PixelAt(drawable, 15, 25), 0xff0000u) << "inside the exposed area";
    EXPECT_EQ(PixelAt(drawable, 5, 5), 0x0000ffu) << "outside the exposed area";
    XFreePixmap(dpy(), drawable);
    XFreeGC(dpy(), gc);

    // A press in the element reaches the engine's window in its coordinates,
    // and gives it the keyboard.
    XEvent press = Press(1, 30, 40);
    EXPECT_EQ(HandleEvent(&press), 1);
    XEvent got = {};
    ASSERT_TRUE(RunUntil([&] { return XCheckTypedWindowEvent(dpy(), engine, ButtonPress, &got); }));
    EXPECT_EQ((std::pair<int, int>(got.xbutton.x, got.xbutton.y)), (std::pair<int, int>(30, 40)));
    EXPECT_EQ(Focus(), engine);

    // The user leaves the browser window (another client takes the focus)
    // and comes back to it: the game gets the keyboard again.
    Window other = CreateParent(700, 10, 50, 50, 0xffffff);
    XSetInputFocus(dpy(), other, RevertToParent, CurrentTime);
    XSync(dpy(), False);
    XEvent out = {};
    out.xfocus.type = FocusOut;
    EXPECT_EQ(HandleEvent(&out), 1);
    XSetInputFocus(dpy(), toplevel_, RevertToParent, CurrentTime);
    XSync(dpy(), False);
    EXPECT_TRUE(RunUntil([&] { return Focus() == engine; })) << "the game did not get the keyboard back";

    // The page takes the focus (the browser's FocusOut with the X focus
    // still the game's): the keyboard goes back to the browser.
    EXPECT_EQ(HandleEvent(&out), 1);
    XSync(dpy(), False);
    EXPECT_EQ(Focus(), toplevel_);
    EXPECT_EQ(element.askedinside, 0);
}

// The browser is asked to expose what the engine drew since the last copy
// and no more: a change's box alone, and nothing for drawing the last copy
// already took whose report comes after it.
TEST_F(ComposedTest, OnlyWhatWasDrawnSinceTheLastCopyIsAskedFor)
{
    New();
    SetWindow({0, 0, 240, 320});
    Window engine = EngineWindow();
    XEvent start = Press(1, 10, 10);
    EXPECT_EQ(HandleEvent(&start), 1);
    ASSERT_TRUE(RunUntil([&] { return Ctx()->running != 0; }));
    GC gc = XCreateGC(dpy(), engine, 0, nullptr);
    // The element's own exposures (status changes) ask for all of it: only
    // the other asks are the frames'.
    auto frameasks = [](size_t from) {
        std::vector<std::tuple<int, int, int, int>> boxes;
        for (size_t i = from; i < FakeBrowser::invalidated.size(); i++) {
            const NPRect &r = FakeBrowser::invalidated[i];
            if (r.left != 0 || r.top != 0 || r.right != 320 || r.bottom != 240)
                boxes.emplace_back(r.left, r.top, r.right, r.bottom);
        }
        return boxes;
    };
    auto draw = [&](int px, int py, int w, int h) {
        XSetForeground(dpy(), gc, 0xff0000 ^ static_cast<unsigned long>(px));
        XFillRectangle(dpy(), engine, gc, px, py, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(dpy(), False);
    };
    PaintElement();
    size_t from = FakeBrowser::invalidated.size();
    draw(40, 30, 50, 20);
    ASSERT_TRUE(RunUntil([&] { return !frameasks(from).empty(); }));
    EXPECT_EQ(frameasks(from), (std::vector<std::tuple<int, int, int, int>>{{40, 30, 90, 50}}));

    // Drawn after the ask and before the exposure, which copies all of the
    // element: its report, read after the copy, is of drawing copied.
    draw(200, 100, 10, 10);
    PaintElement();
    from = FakeBrowser::invalidated.size();
    draw(0, 200, 30, 10);
    ASSERT_TRUE(RunUntil([&] { return !frameasks(from).empty(); }));
    EXPECT_EQ(frameasks(from), (std::vector<std::tuple<int, int, int, int>>{{0, 200, 30, 210}}));
    XFreeGC(dpy(), gc);
}

// A frame drawn before the run is seen gets an exposure that shows the
// placeholder; frames after it must still ask for exposures.
TEST_F(ComposedTest, AFrameBeforeTheRunLeavesLaterFramesAsked)
{
    New();
    SetWindow({0, 0, 240, 320});
    Window engine = EngineWindow();
    GC gc = XCreateGC(dpy(), engine, 0, nullptr);
    auto frame = [&](unsigned long colour) {
        int before = FakeBrowser::invalidations;
        XSetForeground(dpy(), gc, colour);
        XFillRectangle(dpy(), engine, gc, 0, 0, 320, 240);
        XSync(dpy(), False);
        return RunUntil([&] { return FakeBrowser::invalidations > before; });
    };
    PaintElement();  // answers what the window's mapping asked for
    ASSERT_TRUE(frame(0x00ff00));
    PaintElement();  // no run yet: the placeholder
    XEvent start = Press(1, 10, 10);
    EXPECT_EQ(HandleEvent(&start), 1);
    ASSERT_TRUE(RunUntil([&] { return Ctx()->running != 0; }));
    EXPECT_TRUE(frame(0xff0000)) << "a frame of the run asked for no exposure";
    XFreeGC(dpy(), gc);
}

}  // namespace
