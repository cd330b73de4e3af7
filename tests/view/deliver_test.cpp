// How status changes reach the main thread, and what a destroy does to one
// on its way: through NPN_PluginThreadAsyncCall, or through the self-pipe
// that Xt watches when the browser's table lacks it.
#include "xt_host.h"  // GoogleTest before Xlib

#include <cstdlib>
#include <thread>

#include "host/host_runtime.h"
#include "npapi/np_paint.h"
#include "plugin/plug_splash.h"
#include "npapi/np_xwindow.h"
#include "script_server.h"
#include "test_support.h"
#include "view_support.h"

namespace {

using kivtest::Colour;
using kivtest::CountNear;
using kivtest::Rgb8;

const Rgb8 kBackground = Colour(NPKIV_COLOUR_BACKGROUND);
const Rgb8 kRed = {255, 0, 0};

void ReportFromThread(NPP npp)
{
    std::thread([npp] { NPKIV_StatusChanged(npp); }).join();
}

// A one-pixel red splash, installed as the splash loader does.
void SetRedSplash(pluginctx_t *ctx)
{
    auto *data = static_cast<unsigned char *>(calloc(1, 4));
    data[2] = 255;
    Plug_SplashInstall(ctx, data, 1, 1);
}

class AsyncDeliveryTest : public kivtest::XtHostTest {};

class PipeDeliveryTest : public kivtest::XtHostTest {
protected:
    void SetUp() override
    {
        noasynccall_ = true;
        kivtest::XtHostTest::SetUp();
    }
};

TEST_F(AsyncDeliveryTest, DestroyWithARepaintQueued)
{
    Instance *inst = New(200, 150);
    Instance *other = New(200, 150);
    Pump(50);
    ReportFromThread(&inst->npp);
    ReportFromThread(&other->npp);
    ASSERT_EQ(Destroy(inst), NPERR_NO_ERROR);
    // Both calls still run (this browser does not drop them): the one for
    // the destroyed instance finds nothing, the other repaints.
    SetRedSplash(other->ctx());
    EXPECT_EQ(kivhost::Runtime_RunPending(), 2);
    EXPECT_GT(CountNear(Grab(other), kRed, 8), 200 * 150 / 2);
    // A report after the destroy names an NPP that is no longer ours.
    NPKIV_StatusChanged(&inst->npp);
    EXPECT_EQ(kivhost::Runtime_RunPending(), 0);
}

// Destroyed while its splash picture is still on the way and a repaint is
// queued: the download's worker is stopped and joined, the queued call finds
// no instance, and nothing is left behind.
TEST_F(AsyncDeliveryTest, DestroyWhileTheSplashDownloadsAndARepaintIsQueued)
{
    Pump(10);
    std::set<pid_t> threads = kivtest::Tasks();
    int fds = kivtest::CountOpenFds();
    {
        kivtest::ScriptServer server({{{"", 20000}, {"HTTP/1.1 200 OK\r\n\r\n", 0}}});
        Instance *inst = New(200, 150, {{"splash", server.url("/slow.png")}});
        ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 1; })) << "the download is under way";
        ReportFromThread(&inst->npp);
        ASSERT_EQ(Destroy(inst), NPERR_NO_ERROR);
        EXPECT_EQ(inst->npp.pdata, nullptr);
        EXPECT_EQ(kivhost::Runtime_RunPending(), 1) << "the queued call ran and did nothing";
    }
    EXPECT_TRUE(PumpUntil([&] { return kivtest::Tasks() == threads; })) << "no thread left";
    EXPECT_EQ(kivtest::CountOpenFds(), fds) << "no descriptor left";
}

TEST_F(PipeDeliveryTest, ChangesArriveThroughXt)
{
    int fds = kivtest::CountOpenFds();
    Instance *inst = New(200, 150);
    ASSERT_TRUE(PumpUntil([&] { return CountNear(Grab(inst), kBackground, 4) > 200 * 150 / 2; }));
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 2) << "the self-pipe";
    SetRedSplash(inst->ctx());
    ReportFromThread(&inst->npp);
    EXPECT_EQ(kivhost::Runtime_RunPending(), 0) << "nothing goes through the browser's queue";
    EXPECT_TRUE(PumpUntil([&] { return CountNear(Grab(inst), kRed, 8) > 200 * 150 / 2; }));

    // A second instance shares the pipe; it closes with the last one.
    Instance *second = New(100, 100);
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 2);
    ASSERT_EQ(Destroy(inst), NPERR_NO_ERROR);
    EXPECT_EQ(kivtest::CountOpenFds(), fds + 2);
    ASSERT_EQ(Destroy(second), NPERR_NO_ERROR);
    EXPECT_EQ(kivtest::CountOpenFds(), fds);
}

TEST_F(PipeDeliveryTest, DestroyWithAWakeUpPending)
{
    int fds = kivtest::CountOpenFds();
    Instance *inst = New(200, 150);
    Pump(50);
    ReportFromThread(&inst->npp);
    ASSERT_EQ(Destroy(inst), NPERR_NO_ERROR);
    // The pipe and Xt's watch on it are gone with the last instance, so the
    // pending wake-up is never read.
    Pump(100);
    EXPECT_EQ(kivtest::CountOpenFds(), fds);
    // A new instance gets a new pipe and its changes arrive.
    Instance *next = New(200, 150);
    Pump(50);
    SetRedSplash(next->ctx());
    ReportFromThread(&next->npp);
    EXPECT_TRUE(PumpUntil([&] { return CountNear(Grab(next), kRed, 8) > 200 * 150 / 2; }));
}

TEST_F(AsyncDeliveryTest, AMissingDrawingFunctionTurnsDrawingOffOnly)
{
    // libX11 without one of the drawing functions.
    npkivx_t saved = x;
    x.drawing = 0;
    const char *name = x11_drawfuncs[0].name;
    x11_drawfuncs[0].name = "XNoSuchDrawingFunction";
    EXPECT_EQ(NPKIV_BindXDrawing(), 0);
    x11_drawfuncs[0].name = name;
    EXPECT_EQ(x.drawing, 0);
    EXPECT_EQ(x.XCreateGC, nullptr) << "no slot is left half bound";
    EXPECT_NE(x.XSelectInput, nullptr) << "the hook-up keeps its functions";

    // The instance works as before and its window keeps the widget's own
    // background (white).
    Instance *inst = New(200, 150);
    ReportFromThread(&inst->npp);
    Pump(100);
    EXPECT_EQ(kivhost::Runtime_RunPending(), 0);
    EXPECT_EQ(CountNear(Grab(inst), Rgb8{255, 255, 255}, 4), 200 * 150);
    EXPECT_EQ(inst->ctx()->windowwidth, 200);
    ASSERT_EQ(Destroy(inst), NPERR_NO_ERROR);

    // Bound again, drawing comes back.
    EXPECT_EQ(NPKIV_BindXDrawing(), 1);
    EXPECT_EQ(x.drawing, 1);
    x = saved;
}

}  // namespace
