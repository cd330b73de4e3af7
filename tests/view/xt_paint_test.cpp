// The placeholder in a real Xt widget on a real X server: the window shows,
// pixel for pixel, the frame the painter composes for what the context
// shows, while idle, with a splash, during a download, and again after
// exposure and resizing. Status changes are reported from other threads, as
// the core does.
#include "xt_host.h"  // GoogleTest before Xlib

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>

#include "host/host_runtime.h"
#include "http/download.h"
#include "npapi/np_paint.h"
#include "plugin/plug_splash.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"
#include "test_support.h"

namespace {

using kivtest::Colour;
using kivtest::CountNear;
using kivtest::Region;
using kivtest::Rgb8;
using kivtest::Screenshot;

const Rgb8 kBackground = Colour(NPKIV_COLOUR_BACKGROUND);
const Rgb8 kText = Colour(NPKIV_COLOUR_TEXT);
const Rgb8 kFill = Colour(NPKIV_COLOUR_BARFILL);
const Rgb8 kRed = {255, 0, 0};
const Rgb8 kBlue = {0, 0, 255};
const Rgb8 kMarker = {255, 0, 255};

// A status change reported from another thread, as the context thread does.
void ReportFromThread(NPP npp)
{
    std::thread([npp] { NPKIV_StatusChanged(npp); }).join();
}

// A splash of the given size, its left half red and its right half blue,
// installed as the splash loader does.
void SetSplash(pluginctx_t *ctx, int width, int height)
{
    auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(width) * height * 4));
    for (int i = 0; i < width * height; i++) {
        bool left = i % width < width / 2;
        unsigned char *p = data + i * 4;
        p[0] = left ? 0 : 255;  // blue
        p[1] = 0;
        p[2] = left ? 255 : 0;  // red
        p[3] = 0;
    }
    Plug_SplashInstall(ctx, data, width, height);
}

void SetStatus(pluginctx_t *ctx, unsigned running, const char *status)
{
    Plug_LockPlugin(ctx, 1);
    Q_strncpyz(ctx->statusmessage, status, sizeof(ctx->statusmessage));
    Sys_AtomicStore(&ctx->running, running);
    Plug_LockPlugin(ctx, 0);
}

class XtPaintTest : public kivtest::XtHostTest {
protected:
    // Fills the window with a colour of the test's choosing, from the test's
    // own connection, with or without an exposure for the plug-in.
    void Mark(const Instance *inst, bool expose)
    {
        XSetWindowBackground(dpy(), inst->window, 0xff00ff);
        XClearArea(dpy(), inst->window, 0, 0, 0, 0, expose ? True : False);
        XSync(dpy(), False);
    }
    bool ShowsMarker(const Instance *inst)
    {
        Screenshot shot = Grab(inst);
        return CountNear(shot, kMarker, 4) == static_cast<long>(shot.width) * shot.height;
    }
};

TEST_F(XtPaintTest, IdleShowsTheComposedPlaceholder)
{
    Instance *inst = New(320, 240);
    EXPECT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
}

TEST_F(XtPaintTest, SplashIsScaledToFitAndCentred)
{
    Instance *inst = New(320, 240);
    // 4:2 into 320 x 240: 320 x 160 from y = 40, bands of background above.
    SetSplash(inst->ctx(), 40, 20);
    ReportFromThread(&inst->npp);
    ASSERT_TRUE(PumpUntil([&] { return CountNear(Grab(inst), kRed, 0) > 0; }));
    EXPECT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
    Screenshot shot = Grab(inst);
    EXPECT_EQ(CountNear(shot, kBackground, 0, {0, 0, 320, 40}), 320 * 40);
    EXPECT_EQ(CountNear(shot, kRed, 0, {0, 40, 160, 140}), 160 * 140);
    EXPECT_EQ(CountNear(shot, kBlue, 0, {160, 40, 160, 140}), 160 * 140);
    EXPECT_EQ(CountNear(shot, kRed, 0, {0, 30, 320, 10}) + CountNear(shot, kBlue, 0, {0, 30, 320, 10}), 0);
    EXPECT_GT(CountNear(shot, kText, 0, {0, 200, 320, 40}), 40) << "the hint stays readable on its band";

    // Exposures, status changes and reports of the same window size repaint
    // from the scaled picture the context keeps: nothing is scaled again (a
    // new scaled picture is made while the old one is still held, so it
    // would have another address).
    auto scaled = [&] {
        Plug_LockPlugin(inst->ctx(), 1);
        const void *s = inst->ctx()->splashscaled;
        Plug_LockPlugin(inst->ctx(), 0);
        return s;
    };
    const void *first = scaled();
    ASSERT_NE(first, nullptr);
    for (int round = 0; round < 3; round++) {
        Mark(inst, true);
        ASSERT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
        SetWindow(inst, 320, 240);
        ReportFromThread(&inst->npp);
        Pump(20);
    }
    EXPECT_EQ(scaled(), first);

    // A tall window: 240 x 120 from y = 100 of 320, across the whole width.
    SetWindow(inst, 240, 320);
    ASSERT_TRUE(PumpUntil([&] { return Grab(inst).width == 240 && ShowsComposed(inst); }));
    shot = Grab(inst);
    EXPECT_EQ(CountNear(shot, kRed, 0, {0, 100, 120, 120}), 120 * 120);
    EXPECT_EQ(CountNear(shot, kBlue, 0, {120, 100, 120, 120}), 120 * 120);
    EXPECT_EQ(CountNear(shot, kBackground, 0, {0, 0, 240, 100}), 240 * 100);
    EXPECT_NE(scaled(), first) << "scaled anew for the new size";
}

TEST_F(XtPaintTest, DownloadProgressFillsTheBar)
{
    Instance *inst = New(320, 240);
    pluginctx_t *ctx = inst->ctx();
    // The core's engine download as the run's poll sees it.
    auto *dl = static_cast<download_t *>(calloc(1, sizeof(download_t)));
    dl->status = DLS_RECEIVING;
    dl->totalsize = 4000;
    dl->completed = 1000;
    Sys_AtomicStore(&enginedownloadactive, dl);
    SetStatus(ctx, 1, "Download pending. At 1000 of 4000.");

    auto filled = [&] { return CountNear(Grab(inst), kFill, 0); };
    ReportFromThread(&inst->npp);
    // 300 pixels inside the bar, 8 rows high: a quarter of them filled.
    ASSERT_TRUE(PumpUntil([&] { return filled() == 75 * 8; }));
    EXPECT_TRUE(ShowsComposed(inst));
    Sys_AtomicStore(&dl->completed, static_cast<int64_t>(3000));
    ReportFromThread(&inst->npp);
    ASSERT_TRUE(PumpUntil([&] { return filled() == 225 * 8; }));
    EXPECT_TRUE(ShowsComposed(inst));
    EXPECT_EQ(CountNear(Grab(inst), kText, 0, {0, 0, 320, 120}), 0);

    // A size not announced: a block a quarter of the bar wide, wherever its
    // sweep has brought it.
    Sys_AtomicStore(&dl->totalsize, static_cast<int64_t>(-1));
    ReportFromThread(&inst->npp);
    EXPECT_TRUE(PumpUntil([&] { return filled() == 75 * 8; }));

    // The download over: no bar.
    Sys_AtomicStore(&dl->status, DLS_COMPLETE);
    SetStatus(ctx, 1, "Download completed!");
    ReportFromThread(&inst->npp);
    EXPECT_TRUE(PumpUntil([&] { return filled() == 0 && ShowsComposed(inst); }));

    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    free(dl);
    SetStatus(ctx, 0, "");
}

TEST_F(XtPaintTest, RepaintsOnExposureAlsoAfterAnotherWindowReport)
{
    Instance *inst = New(200, 150);
    ASSERT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
    // The browser reports the same window again: the hook-up selects the
    // window's input anew, which must not lose the exposures.
    SetWindow(inst);
    SetWindow(inst);
    Pump(50);
    Mark(inst, true);
    EXPECT_TRUE(PumpUntil([&] { return ShowsComposed(inst); })) << "repainted after the exposure";
    // A window cleared without an exposure stays as it is until the next change.
    Mark(inst, false);
    Pump(100);
    EXPECT_TRUE(ShowsMarker(inst));
    ReportFromThread(&inst->npp);
    EXPECT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
}

TEST_F(XtPaintTest, TheEngineWindowIsLeftToTheEngine)
{
    Instance *inst = New(200, 150);
    pluginctx_t *ctx = inst->ctx();
    ASSERT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
    // An engine process on the pipes: it draws, the plug-in does not.
    int devnull[2];
    ASSERT_EQ(pipe(devnull), 0);
    SetStatus(ctx, 1, "Ready");
    Sys_AtomicStore(&ctx->pipetoengine, devnull[1]);
    ReportFromThread(&inst->npp);
    Pump(100);
    Mark(inst, true);
    Pump(200);
    EXPECT_TRUE(ShowsMarker(inst)) << "neither a status change nor an exposure paints over the engine";

    // The engine gone: the placeholder is back, without the engine's stale status.
    Sys_AtomicStore(&ctx->pipetoengine, 0);
    SetStatus(ctx, 0, "Ready");
    ReportFromThread(&inst->npp);
    ASSERT_TRUE(PumpUntil([&] { return ShowsComposed(inst, 0); }));
    close(devnull[0]);
    close(devnull[1]);
}

// A burst of changes from several threads queues one call for the instance.
TEST_F(XtPaintTest, ChangesFromManyThreadsQueueOneRepaint)
{
    Instance *inst = New(160, 120);
    Pump(50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; i++)
                NPKIV_StatusChanged(&inst->npp);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(kivhost::Runtime_RunPending(), 1);
    NPKIV_StatusChanged(&inst->npp);
    EXPECT_EQ(kivhost::Runtime_RunPending(), 1) << "taken marks let the next change through";
    // A host pointer that is no instance of ours is ignored.
    NPP_t stranger = {};
    NPKIV_StatusChanged(&stranger);
    NPKIV_StatusChanged(nullptr);
    EXPECT_EQ(kivhost::Runtime_RunPending(), 0);
}

TEST_F(XtPaintTest, StatusWrittenWhileTheMainThreadRepaints)
{
    Instance *inst = New(320, 240);
    pluginctx_t *ctx = inst->ctx();
    if (!ctx->mutex)
        ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);  // the context destroys it
    std::atomic<bool> stop{false};
    // The context thread's way: the text under the context's lock, then the
    // notification without it.
    std::thread writer([&] {
        char text[64];
        for (int i = 0; !stop; i++) {
            snprintf(text, sizeof(text), "Download pending. At %d of 100000.", i);
            SetStatus(ctx, 1, text);
            NPKIV_StatusChanged(&inst->npp);
        }
    });
    Pump(500);
    stop = true;
    writer.join();
    SetStatus(ctx, 0, "");
    ReportFromThread(&inst->npp);
    EXPECT_TRUE(PumpUntil([&] { return ShowsComposed(inst); }));
}

}  // namespace
