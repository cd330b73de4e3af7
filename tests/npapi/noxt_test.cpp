// The plug-in where libXt cannot be loaded, as in a browser that does not
// pull it in (QtWebKit, GTK 3 builds) on a system without it: libXt's names
// are pointed at a file that is not there. The plug-in initialises, the
// XEmbed and windowless modes work on a real X server, and a browser that
// runs Xt is refused the Xt mode and gets the plain window mode. This
// program links no libXt, so whether one is loaded shows who loaded it.
#include "xvfb.h"  // GoogleTest before Xlib

#include <dlfcn.h>


#include "browser_loop.h"
#include "fake_browser.h"
#include "host/host_runtime.h"
#include "npapi/np_front.h"
#include "npapi/np_mode.h"
#include "npapi/np_xt.h"
#include "plugin/plug_context.h"
#include "test_support.h"
#include "window_report.h"

namespace {

using kivtest::FakeBrowser;

const kivtest::Rgb8 kBackground = {0x1d, 0x20, 0x26};

bool LibXtLoaded()
{
    void *lib = dlopen("libXt.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (lib)
        dlclose(lib);
    return lib != nullptr;
}

class NoLibXtTest : public kivtest::XvfbTest {
protected:
    void SetUp() override
    {
        kivtest::XvfbTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_FALSE(LibXtLoaded()) << "this program must not bring libXt itself";
        ASSERT_EQ(xt.lib, nullptr) << "bound by an earlier case: CTest runs each in a process of its own";
        saved_[0] = npkiv_xtnames[0];
        saved_[1] = npkiv_xtnames[1];
        npkiv_xtnames[0] = "/nonexistent/libXt.so.6";
        npkiv_xtnames[1] = nullptr;
        FakeBrowser::Reset();
        browser_ = FakeBrowser::Table();
        plugin_.size = sizeof(plugin_);
        ASSERT_EQ(NP_Initialize(&browser_, &plugin_), NPERR_NO_ERROR);
    }
    void TearDown() override
    {
        if (npp_.pdata)
            NPP_Destroy(&npp_, nullptr);
        kivhost::Runtime_RunPending();
        NP_Shutdown();
        npkiv_xtnames[0] = saved_[0];
        npkiv_xtnames[1] = saved_[1];
        kivtest::XvfbTest::TearDown();
    }
    const char *New()
    {
        kivhost::Runtime_SetInstanceLive(&npp_, true);
        char type[] = "application/x-kivplugin";
        EXPECT_EQ(NPP_New(type, &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
        npkivinstance_t *inst = NPKIV_FindInstance(&npp_);
        return inst ? inst->mode->name : "";
    }
    void SetWindow(Window window, NPWindowType type)
    {
        kivtest::WindowReport report(dpy(), window, 160, 120, type);
        ASSERT_EQ(NPP_SetWindow(&npp_, &report.window), NPERR_NO_ERROR);
    }
    Window EngineWindow()
    {
        auto *ctx = static_cast<pluginctx_t *>(npp_.pdata);
        return ctx->windowtarget.xwindow;
    }

    const char *saved_[2] = {};
    NPNetscapeFuncs browser_ = {};
    NPPluginFuncs plugin_ = {};
    NPP_t npp_ = {};
};

TEST_F(NoLibXtTest, XEmbedShowsThePlaceholderInItsClient)
{
    FakeBrowser::toolkit = NPNVGtk2;
    FakeBrowser::xembed = true;
    ASSERT_STREQ(New(), "XEmbed");
    Window socket = CreateParent(0, 0, 160, 120, 0x808080);
    SetWindow(socket, NPWindowTypeWindow);
    Window client = EngineWindow();
    ASSERT_NE(client, 0u);
    EXPECT_EQ(Children(socket), std::vector<Window>{client});
    EXPECT_TRUE(kivtest::RunBrowserUntil(dpy(), [&] {
        kivtest::Screenshot shot;
        return kivtest::GrabWindow(dpy(), client, &shot) && kivtest::CountNear(shot, kBackground, 4) > 160 * 120 / 2;
    }));
    EXPECT_FALSE(LibXtLoaded());
}

TEST_F(NoLibXtTest, WindowlessPaintsTheExposedDrawable)
{
    FakeBrowser::windowless = true;
    FakeBrowser::xdisplay = dpy();
    FakeBrowser::netscapewindow = CreateParent(0, 0, 320, 240, 0x808080);
    ASSERT_STREQ(New(), "windowless");
    SetWindow(0, NPWindowTypeDrawable);
    ASSERT_NE(EngineWindow(), 0u);
    Pixmap drawable = XCreatePixmap(dpy(), FakeBrowser::netscapewindow, 160, 120, 24);
    XEvent expose = {};
    expose.xgraphicsexpose.type = GraphicsExpose;
    expose.xgraphicsexpose.display = dpy();
    expose.xgraphicsexpose.drawable = drawable;
    expose.xgraphicsexpose.width = 160;
    expose.xgraphicsexpose.height = 120;
    XSync(dpy(), False);
    EXPECT_EQ(NPP_HandleEvent(&npp_, &expose), 1);
    XImage *image = XGetImage(dpy(), drawable, 0, 0, 160, 120, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->f.get_pixel(image, 5, 5) & 0xffffff, 0x1d2026u);
    image->f.destroy_image(image);
    XFreePixmap(dpy(), drawable);
    EXPECT_FALSE(LibXtLoaded());
}

// The browser runs Xt but the plug-in cannot load libXt: the Xt mode is
// refused and the engine still gets the window. A later instance, with
// libXt to be found again, gets the Xt mode: the failed binding is retried.
TEST_F(NoLibXtTest, AnXtBrowserGetsThePlainWindowUntilLibXtCanBeLoaded)
{
    FakeBrowser::toolkit = NPNVGtk2;
    EXPECT_STREQ(New(), "window");
    Window window = CreateParent(0, 0, 160, 120);
    SetWindow(window, NPWindowTypeWindow);
    EXPECT_EQ(EngineWindow(), window);
    EXPECT_FALSE(LibXtLoaded());
    EXPECT_EQ(xt.lib, nullptr);
    ASSERT_EQ(NPP_Destroy(&npp_, nullptr), NPERR_NO_ERROR);

    npkiv_xtnames[0] = saved_[0];
    npkiv_xtnames[1] = saved_[1];
    EXPECT_STREQ(New(), "Xt");
    EXPECT_TRUE(LibXtLoaded());
}

}  // namespace
