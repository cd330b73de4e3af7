#include "xt_host.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <poll.h>

#include <chrono>

#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_paint.h"
#include "plugin/plug_view.h"

namespace kivtest {

// Each cast keeps only the low eight bits, so 0x12ab34 gives 0x12, 0xab and 0x34.
Rgb8 Colour(unsigned rgb)
{
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb)};
}

void XtHostTest::SetUp()
{
    XvfbTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before a display is opened.
    if (IsSkipped() || HasFatalFailure())
        return;
    XtToolkitInitialize();
    app_ = XtCreateApplicationContext();
    int argc = 0;
    xtdisplay_ = XtOpenDisplay(app_, display_name().c_str(), "viewtest", "ViewTest", nullptr, 0, &argc, nullptr);
    ASSERT_NE(xtdisplay_, nullptr);
    FakeBrowser::Reset();
    FakeBrowser::toolkit = NPNVGtk2;
    browser_ = FakeBrowser::Table();
    // The table's size ends just before this member, which tells a plug-in that checks size that
    // the entry is absent.
    if (noasynccall_)
        browser_.size = offsetof(NPNetscapeFuncs, pluginthreadasynccall);
    plugin_.size = sizeof(plugin_);
    ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
    kivhost::Runtime_WakeFd();  // made on first use: before a test counts descriptors
}

void XtHostTest::TearDown()
{
    for (auto &inst : instances_)
        if (inst->npp.pdata)
            Destroy(inst.get());
    // Queued calls may still refer to an instance, so they run before the widgets and the Instance
    // records go.
    kivhost::Runtime_RunPending();
    for (auto &inst : instances_)
        if (inst->shell)
            XtDestroyWidget(inst->shell);
    instances_.clear();
    if (app_)
        XtDestroyApplicationContext(app_);  // closes its display
    app_ = nullptr;
    xtdisplay_ = nullptr;
    XvfbTest::TearDown();
}

XtHostTest::Instance *XtHostTest::New(int width, int height,
                                      const std::vector<std::pair<std::string, std::string>> &attrs)
{
    instances_.push_back(std::make_unique<Instance>());
    Instance *inst = instances_.back().get();
    int x = 10 + 20 * static_cast<int>(instances_.size());
    inst->shell = XtVaAppCreateShell("viewtest", "ViewTest", topLevelShellWidgetClass, xtdisplay_, XtNx, x, XtNy,
                                     x, nullptr);
    inst->widget = XtVaCreateManagedWidget("plugin", widgetClass, inst->shell, XtNwidth, width, XtNheight, height,
                                           XtNborderWidth, 0, nullptr);
    XtRealizeWidget(inst->shell);
    inst->window = XtWindow(inst->widget);
    XSync(xtdisplay_, False);

    std::vector<char *> names, values;
    for (auto &a : attrs) {
        names.push_back(const_cast<char *>(a.first.c_str()));
        values.push_back(const_cast<char *>(a.second.c_str()));
    }
    char type[] = "application/x-kivplugin";
    // Live from NPP_New on, as in a browser: a splash download the
    // attributes start may report from its thread before NPP_New returns.
    kivhost::Runtime_SetInstanceLive(&inst->npp, true);
    EXPECT_EQ(NPP_New(type, &inst->npp, NP_EMBED, static_cast<int16_t>(names.size()), names.data(), values.data(),
                      nullptr),
              NPERR_NO_ERROR);
    // Wait until the window is on screen, so its exposure reaches the plug-in.
    for (int i = 0; i < 100; i++) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(xtdisplay_, inst->window, &attributes) && attributes.map_state == IsViewable)
            break;
        Pump(10);
    }
    SetWindow(inst, width, height);
    return inst;
}

void XtHostTest::SetWindow(Instance *inst, int width, int height)
{
    // With the default zeros the widget and npwindow keep their last size, and only the report is
    // repeated.
    if (width > 0 && height > 0) {
        XtVaSetValues(inst->shell, XtNwidth, width, XtNheight, height, nullptr);
        XtVaSetValues(inst->widget, XtNwidth, width, XtNheight, height, nullptr);
        XSync(xtdisplay_, False);
        inst->npwindow.width = static_cast<uint32_t>(width);
        inst->npwindow.height = static_cast<uint32_t>(height);
    }
    int screen = DefaultScreen(xtdisplay_);
    inst->wsinfo = {NP_SETWINDOW, xtdisplay_, DefaultVisual(xtdisplay_, screen), DefaultColormap(xtdisplay_, screen),
                    static_cast<unsigned>(DefaultDepth(xtdisplay_, screen))};
    inst->npwindow.window = reinterpret_cast<void *>(inst->window);
    inst->npwindow.ws_info = &inst->wsinfo;
    inst->npwindow.type = NPWindowTypeWindow;
    EXPECT_EQ(NPP_SetWindow(&inst->npp, &inst->npwindow), NPERR_NO_ERROR);
}

// The instance stays live for the runtime: calls queued for it still run,
// as in a browser that does not drop them, and must find nothing to do.
NPError XtHostTest::Destroy(Instance *inst)
{
    return NPP_Destroy(&inst->npp, nullptr);
}

void XtHostTest::Pump(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The body runs at least once, even for 0 ms.
    do {
        kivhost::Runtime_RunPending();
        XSync(xtdisplay_, False);
        while (XtAppPending(app_))
            XtAppProcessEvent(app_, XtIMAll);
        // Sleeps until either X or the runtime has work, at most 5 ms, so the deadline is
        // rechecked often.
        pollfd fds[2] = {{ConnectionNumber(xtdisplay_), POLLIN, 0}, {kivhost::Runtime_WakeFd(), POLLIN, 0}};
        poll(fds, 2, 5);
    } while (std::chrono::steady_clock::now() < deadline);
    // Handles what arrived during the last poll.
    kivhost::Runtime_RunPending();
    while (XtAppPending(app_))
        XtAppProcessEvent(app_, XtIMAll);
}

Screenshot XtHostTest::Grab(const Instance *inst)
{
    // The grab uses the dpy() connection, so requests buffered on this one must reach the server
    // first.
    XSync(xtdisplay_, False);
    Screenshot shot;
    EXPECT_TRUE(GrabWindow(dpy(), inst->window, &shot));
    return shot;
}

Screenshot XtHostTest::Composed(const Instance *inst, int showstatus)
{
    int width = static_cast<int>(inst->npwindow.width), height = static_cast<int>(inst->npwindow.height);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    npkivcanvas_t canvas = {pixels.data(), width, height};
    npkivview_t view = {};
    std::vector<uint32_t> splash(pixels.size());
    Plug_ApiReadView(inst->ctx(), width, height, &view, splash.data(), splash.size());
    NPKIV_PaintPlaceholder(&view, showstatus, 0, &canvas);
    Screenshot shot;
    shot.width = width;
    shot.height = height;
    for (uint32_t p : pixels) {
        shot.rgb.push_back(static_cast<std::uint8_t>(p >> 16));
        shot.rgb.push_back(static_cast<std::uint8_t>(p >> 8));
        shot.rgb.push_back(static_cast<std::uint8_t>(p));
    }
    return shot;
}

bool XtHostTest::ShowsComposed(const Instance *inst, int showstatus)
{
    Screenshot shot = Grab(inst), want = Composed(inst, showstatus);
    return shot.width == want.width && shot.height == want.height && shot.rgb == want.rgb;
}

}  // namespace kivtest
