// The built plug-in in a host that is not Xt-based: a plain Xlib program that
// answers the toolkit query with neither GTK2 nor an Xt context. libXt,
// asked about a display it never initialised, ends the whole process, so
// the plug-in must make no Xt call here and the host must survive.
#include "xvfb.h"  // GoogleTest before Xlib

#include <dlfcn.h>

#include "fake_browser.h"

namespace {

using kivtest::FakeBrowser;

struct Plugin {
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NPPluginFuncs funcs = {};
};

Plugin Load()
{
    Plugin p;
    void *lib = dlopen(KIV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);  // kept loaded, as browsers do
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib)
        return p;
    p.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(lib, "NP_Initialize"));
    p.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib, "NP_Shutdown"));
    return p;
}

class NonXtHostTest : public kivtest::XvfbTest {
protected:
    void Run(int toolkit)
    {
        FakeBrowser::Reset();
        FakeBrowser::toolkit = toolkit;
        static NPNetscapeFuncs browser = FakeBrowser::Table();
        Plugin plugin = Load();
        ASSERT_NE(plugin.initialize, nullptr);
        plugin.funcs.size = sizeof(plugin.funcs);
        ASSERT_EQ(plugin.initialize(&browser, &plugin.funcs), NPERR_NO_ERROR);

        NPP_t npp = {};
        char type[] = "application/x-kivplugin";
        char n0[] = "game", v0[] = "q1";
        char *names[] = {n0}, *values[] = {v0};
        ASSERT_EQ(plugin.funcs.newp(type, &npp, NP_EMBED, 1, names, values, nullptr), NPERR_NO_ERROR);

        Window window = CreateParent(10, 10, 320, 240);
        NPSetWindowCallbackStruct ws = {NP_SETWINDOW, dpy(), DefaultVisual(dpy(), DefaultScreen(dpy())),
                                        DefaultColormap(dpy(), DefaultScreen(dpy())), 24};
        NPWindow npwindow = {};
        npwindow.window = reinterpret_cast<void *>(window);
        npwindow.width = 320;
        npwindow.height = 240;
        npwindow.ws_info = &ws;
        npwindow.type = NPWindowTypeWindow;
        EXPECT_EQ(plugin.funcs.setwindow(&npp, &npwindow), NPERR_NO_ERROR);
        npwindow.width = 400;
        EXPECT_EQ(plugin.funcs.setwindow(&npp, &npwindow), NPERR_NO_ERROR);

        // A click reaches nobody: this host dispatches no events to Xt.
        XEvent press = {};
        press.xbutton.type = ButtonPress;
        press.xbutton.window = window;
        press.xbutton.button = 1;
        XSendEvent(dpy(), window, False, ButtonPressMask, &press);
        XSync(dpy(), False);
        EXPECT_EQ(TakeXError(), 0);

        EXPECT_EQ(plugin.funcs.destroy(&npp, nullptr), NPERR_NO_ERROR);
        EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
    }
};

TEST_F(NonXtHostTest, GetsNoXtCallAndSurvives)
{
    Run(0);
}

// The hazard the toolkit test avoids: had the plug-in taken this host for an
// Xt browser, its first window report would have ended the process.
TEST_F(NonXtHostTest, AnXtCallOnThisDisplayWouldEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Run(NPNVGtk2), ::testing::ExitedWithCode(1), "Couldn't find per display information");
}

}  // namespace
