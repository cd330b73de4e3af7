// The plug-in's own X connection, shared by an XEmbed and a windowless
// instance of one process on a real X server: one connection for both,
// watched by one thread while either is joined (both take events on it: the
// XEmbed window's, the windowless mode's focus), and the connection and the
// thread gone with the last instance, not before.
#include "xvfb.h"  // GoogleTest before Xlib

#include <dirent.h>

#include <fstream>
#include <string>

#include "browser_loop.h"
#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_mode.h"
#include "npapi/np_xconn.h"
#include "test_support.h"
#include "window_report.h"

namespace {

using kivtest::FakeBrowser;

// Threads of this process named "xconn".
int Watchers()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "xconn")
            count++;
    }
    if (dir)
        closedir(dir);
    return count;
}

class XConnTest : public kivtest::XvfbTest {
    // Without Composite: the windowless mode's window over the page.
    std::vector<std::string> ServerArguments() override { return {"-extension", "Composite"}; }

protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        FakeBrowser::Reset();
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
        kivhost::Runtime_WakeFd();  // made on first use: before the test counts descriptors
    }
    void TearDown() override
    {
        for (NPP_t &npp : npps_)
            if (npp.pdata)
                NPP_Destroy(&npp, nullptr);
        kivhost::Runtime_RunPending();
        NP_Shutdown();
        kivtest::XvfbTest::TearDown();
    }
    NPP New(const char *mode)
    {
        NPP npp = &npps_[used_++];
        kivhost::Runtime_SetInstanceLive(npp, true);
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_New(type, npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        npkivinstance_t *inst = NPKIV_FindInstance(npp);
        EXPECT_STREQ(inst ? inst->mode->name : "", mode);
        return npp;
    }
    void SetWindow(NPP npp, Window window, NPWindowType type)
    {
        kivtest::WindowReport report(dpy(), window, 160, 120, type);
        ASSERT_EQ(NPP_SetWindow(npp, &report.window), NPERR_NO_ERROR);
    }
    // Whether a windowless exposure still paints: the connection is open.
    bool PaintsExposure(NPP npp)
    {
        Pixmap drawable = XCreatePixmap(dpy(), DefaultRootWindow(dpy()), 160, 120, 24);
        XEvent expose = {};
        expose.xgraphicsexpose.type = GraphicsExpose;
        expose.xgraphicsexpose.display = dpy();
        expose.xgraphicsexpose.drawable = drawable;
        XSync(dpy(), False);
        NPP_HandleEvent(npp, &expose);
        XImage *image = XGetImage(dpy(), drawable, 0, 0, 160, 120, AllPlanes, ZPixmap);
        bool painted = image && (image->f.get_pixel(image, 5, 5) & 0xffffff) == 0x1d2026u;
        if (image)
            image->f.destroy_image(image);
        XFreePixmap(dpy(), drawable);
        return painted;
    }

    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    NPP_t npps_[2] = {};
    int used_ = 0;
};

TEST_F(XConnTest, OneConnectionForBothModesClosedWithTheLastInstance)
{
    int fds = kivtest::CountOpenFds();
    FakeBrowser::windowless = true;
    FakeBrowser::xdisplay = dpy();
    FakeBrowser::netscapewindow = CreateParent(0, 0, 320, 240, 0x808080);
    NPP windowless = New("windowless");
    SetWindow(windowless, 0, NPWindowTypeDrawable);
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 1 + 2) << "the connection and the watcher's control pipe";
    // The watcher names itself as it starts.
    EXPECT_TRUE(kivtest::WaitFor([] { return Watchers() == 1; }));

    FakeBrowser::toolkit = NPNVGtk2;
    FakeBrowser::xembed = true;
    NPP xembed = New("XEmbed");
    SetWindow(xembed, CreateParent(0, 0, 160, 120, 0x808080), NPWindowTypeWindow);
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 1 + 2) << "the same connection and pipe";
    EXPECT_EQ(Watchers(), 1) << "one watcher for both";

    ASSERT_EQ(NPP_Destroy(xembed, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 1 + 2);
    EXPECT_EQ(Watchers(), 1);
    EXPECT_TRUE(PaintsExposure(windowless)) << "the windowless instance keeps the connection";

    ASSERT_EQ(NPP_Destroy(windowless, nullptr), NPERR_NO_ERROR);
    // The kernel may list a joined thread for a moment longer.
    EXPECT_TRUE(kivtest::WaitFor([] { return Watchers() == 0; })) << "joined with the last instance";
    EXPECT_EQ(kivtest::CountOpenFds(), fds);
}

// The error traps skip their round trips on the plug-in's own connection
// when nothing is outstanding there: an error of a request inside a group
// is still the group's, and one of a request made before it still reaches
// the handler that was in place.
int browsererrors = 0;
int BrowserHandler(Display *, XErrorEvent *)
{
    browsererrors++;
    return 0;
}

TEST_F(XConnTest, TrapsOnTheOwnConnectionKeepTheirErrorsApart)
{
    npkivinstance_t inst = {};
    NPP_t npp = {};
    inst.instance = &npp;
    inst.serial = 0x7fff0001;
    Display *own = NPKIV_XConnJoin(&inst, dpy(), nullptr);
    ASSERT_NE(own, nullptr);
    const Window missing = 0x1fffff;  // no window of the server's
    XErrorHandler before = XSetErrorHandler(BrowserHandler);
    browsererrors = 0;

    XErrorHandler previous = NPKIV_TrapXErrors(own);
    XMapWindow(own, missing);
    EXPECT_EQ(NPKIV_UntrapXErrors(own, previous, "testing"), BadWindow) << "the group's own error";
    previous = NPKIV_TrapXErrors(own);
    EXPECT_EQ(NPKIV_UntrapXErrors(own, previous, "testing"), 0) << "a group with no request";

    XMapWindow(own, missing);  // outside any group, outstanding when the next begins
    previous = NPKIV_TrapXErrors(own);
    EXPECT_EQ(NPKIV_UntrapXErrors(own, previous, "testing"), 0) << "an earlier request's error taken by the group";
    EXPECT_EQ(browsererrors, 1);
    XSetErrorHandler(before);
    NPKIV_XConnLeave(&inst);
}

}  // namespace
