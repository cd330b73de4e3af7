// The core's snapshot of a context for the placeholder: the splash scaled
// once per picture and window size, outside the context's lock, and the
// engine download's figures with its rate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "http/download.h"
#include "plugin/plug_api.h"
#include "plugin/plug_splash.h"
#include "plugin/plug_view.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// A width x height picture of one colour (0xRRGGBB) as the context keeps it.
unsigned char *Picture(int width, int height, uint32_t rgb)
{
    auto *data = static_cast<unsigned char *>(malloc(static_cast<size_t>(width) * height * 4));
    for (int i = 0; i < width * height; i++) {
        data[i * 4] = rgb & 0xff;
        data[i * 4 + 1] = rgb >> 8 & 0xff;
        data[i * 4 + 2] = rgb >> 16 & 0xff;
        data[i * 4 + 3] = 0;
    }
    return data;
}

template <typename View>
bool AllOf(const View &v, uint32_t rgb)
{
    if (!v.splash)
        return false;
    for (int i = 0; i < v.splashplace.width * v.splashplace.height; i++)
        if (v.splash[i] != rgb)
            return false;
    return true;
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Plug_GetFuncs(1), nullptr);  // the core's global lock
        plugbrowserfuncs_t funcs{nullptr, nullptr};
        ctx = Plug_CreateContext(&host, &funcs);
        ASSERT_NE(ctx, nullptr);
        ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    }
    void TearDown() override { Plug_DestroyContext(ctx); }

    int host = 0;
    pluginctx_t *ctx = nullptr;
};

// A repaint with nothing changed used to scale the whole picture again, under
// the context's lock: with a large picture every exposure, resize and script
// call stalled the browser's thread for seconds.
TEST_F(ViewTest, TheSplashIsScaledOncePerPictureAndWindowSize)
{
    Plug_SplashInstall(ctx, Picture(40, 20, 0xff0000), 40, 20);
    plugview_t a{}, b{}, c{}, d{};
    Plug_ReadView(ctx, 320, 240, &a);
    ASSERT_NE(a.splash, nullptr);
    EXPECT_EQ(a.splashplace.x, 0);
    EXPECT_EQ(a.splashplace.y, 40);
    EXPECT_EQ(a.splashplace.width, 320);
    EXPECT_EQ(a.splashplace.height, 160);
    EXPECT_TRUE(AllOf(a, 0xff0000));

    Plug_ReadView(ctx, 320, 240, &b);
    EXPECT_EQ(b.splash, a.splash) << "the same window size shows the same scaled picture";
    Plug_ReadView(ctx, 400, 300, &c);
    EXPECT_NE(c.splash, a.splash) << "a new size is scaled anew";
    EXPECT_EQ(c.splashplace.width, 400);

    Plug_SplashInstall(ctx, Picture(40, 20, 0x0000ff), 40, 20);
    Plug_ReadView(ctx, 400, 300, &d);
    EXPECT_TRUE(AllOf(d, 0x0000ff)) << "a new picture is scaled anew";
    EXPECT_TRUE(AllOf(c, 0xff0000)) << "a snapshot keeps what it shows";

    for (plugview_t *v : {&a, &b, &c, &d}) {
        Plug_ReleaseView(v);
        EXPECT_EQ(v->splash, nullptr);
    }
    Plug_SplashInstall(ctx, nullptr, 0, 0);
    plugview_t e{};
    Plug_ReadView(ctx, 400, 300, &e);
    EXPECT_EQ(e.splash, nullptr);
}

// While a view scales the picture another thread takes the context's lock
// and installs a new picture: the scaled old one is not kept (nor shown),
// the old picture stays readable until the view is done (ASan would catch a
// read of it after release), and the next view shows the new one.
TEST_F(ViewTest, APictureReplacedWhileItIsScaledIsNotShown)
{
    const int side = 1024;
    Plug_SplashInstall(ctx, Picture(side, side, 0x00ff00), side, side);
    std::atomic<bool> stop{false}, replaced{false};
    std::thread prober([&] {
        while (!stop && !replaced) {
            Plug_LockPlugin(ctx, 1);
            bool scaling = ctx->splashreading != nullptr;
            Plug_LockPlugin(ctx, 0);
            if (scaling) {
                Plug_SplashInstall(ctx, Picture(8, 8, 0xff00ff), 8, 8);
                replaced = true;
            }
        }
    });
    // Each size is new, so each view scales; the prober catches one of them
    // at work (a single scale of this picture takes milliseconds).
    bool showedold = false;
    for (int size = 700; size < 900 && !replaced; size++) {
        plugview_t v{};
        Plug_ReadView(ctx, size, size, &v);
        if (replaced) {
            EXPECT_EQ(v.splash, nullptr) << "made from a picture that has gone";
        } else {
            showedold = AllOf(v, 0x00ff00);
            ASSERT_TRUE(showedold);
        }
        Plug_ReleaseView(&v);
    }
    stop = true;
    prober.join();
    ASSERT_TRUE(replaced) << "the picture was never scaled while the lock was free";
    plugview_t next{};
    Plug_ReadView(ctx, 640, 640, &next);
    EXPECT_TRUE(AllOf(next, 0xff00ff));
    Plug_ReleaseView(&next);
}

// The engine download's figures, read from the core's record, and the rate
// measured over a second or more.
TEST_F(ViewTest, DownloadFiguresAndRate)
{
    download_t dl{};
    dl.status = DLS_RECEIVING;
    dl.totalsize = 100000;
    Sys_AtomicStore(&ctx->running, 1u);
    Sys_AtomicStore(&enginedownloadactive, &dl);

    struct Step {
        double now;
        int64_t completed;
        int64_t rate;
    };
    const Step steps[] = {
        {10.0, 1000, 0},    // the first look starts measuring
        {10.5, 3000, 0},    // half a second is too short to tell
        {11.0, 5000, 4000}, // 4000 bytes in one second
        {13.0, 9000, 2000},
    };
    plugview_t v{};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        dl.completed = s.completed;
        Plug_ReadViewAt(ctx, 100, 100, s.now, &v);
        EXPECT_EQ(v.download, PLUG_VIEWDL_RECEIVING);
        EXPECT_EQ(v.completed, s.completed);
        EXPECT_EQ(v.totalsize, 100000);
        EXPECT_EQ(v.rate, s.rate);
    }

    // A busy global lock leaves the last figures rather than wait.
    Sys_LockMutex(globalmutex);
    std::thread([&] {
        dl.completed = 50000;
        Plug_ReadViewAt(ctx, 100, 100, 14.0, &v);
    }).join();
    Sys_UnlockMutex(globalmutex);
    EXPECT_EQ(v.completed, 9000);

    const int phases[][2] = {{DLS_PENDING, PLUG_VIEWDL_PENDING},
                             {DLS_RESOLVING, PLUG_VIEWDL_RESOLVING},
                             {DLS_REQUESTING, PLUG_VIEWDL_REQUESTING},
                             {DLS_FAILED, PLUG_VIEWDL_NONE},
                             {DLS_COMPLETE, PLUG_VIEWDL_NONE}};
    for (const auto &p : phases) {
        dl.status = p[0];
        Plug_ReadViewAt(ctx, 100, 100, 20.0, &v);
        EXPECT_EQ(v.download, p[1]) << p[0];
        EXPECT_EQ(v.rate, 0);
    }

    // Not running: no download is shown even while the record exists.
    dl.status = DLS_RECEIVING;
    Sys_AtomicStore(&ctx->running, 0u);
    Plug_ReadViewAt(ctx, 100, 100, 21.0, &v);
    EXPECT_EQ(v.download, PLUG_VIEWDL_NONE);
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
}

// The front end's snapshot holds nothing of the core's: the splash is
// copied into the caller's buffer when it fits there, and stays what it
// showed after the core has let go of the picture (ASan would catch a read
// of the core's freed pixels).
TEST_F(ViewTest, TheApiSnapshotCopiesTheSplashIntoTheCallersBuffer)
{
    Plug_SplashInstall(ctx, Picture(40, 20, 0xff0000), 40, 20);
    const size_t place = 320 * 160;  // the picture fitted into 320 x 240
    struct Case {
        size_t count;
        bool shown;
    };
    const Case cases[] = {{0, false}, {place - 1, false}, {place, true}, {320 * 240, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint32_t> pixels(c.count + 1, 0x123456);  // one past what the call is told
        plugapiview_t v{};
        Plug_ApiReadView(ctx, 320, 240, &v, c.count ? pixels.data() : nullptr, c.count);
        EXPECT_EQ(v.splashplace.width, 320);
        EXPECT_EQ(v.splashplace.height, 160);
        if (!c.shown) {
            EXPECT_EQ(v.splash, nullptr);
            continue;
        }
        EXPECT_EQ(v.splash, pixels.data());
        EXPECT_TRUE(AllOf(v, 0xff0000));
        EXPECT_EQ(pixels[c.count], 0x123456u) << "nothing written past the buffer";
    }

    std::vector<uint32_t> kept(place);
    plugapiview_t old{};
    Plug_ApiReadView(ctx, 320, 240, &old, kept.data(), kept.size());
    Plug_SplashInstall(ctx, Picture(40, 20, 0x0000ff), 40, 20);
    std::vector<uint32_t> pixels(place);
    plugapiview_t next{};
    Plug_ApiReadView(ctx, 320, 240, &next, pixels.data(), pixels.size());
    EXPECT_TRUE(AllOf(next, 0x0000ff));
    Plug_SplashInstall(ctx, nullptr, 0, 0);
    Plug_ApiReadView(ctx, 320, 240, &next, pixels.data(), pixels.size());
    EXPECT_EQ(next.splash, nullptr);
    EXPECT_TRUE(AllOf(old, 0xff0000)) << "the first snapshot keeps what it showed";
}

// The download's rate is measured across snapshots: the API's record carries
// the last sample from one read to the next.
TEST_F(ViewTest, TheApiSnapshotMeasuresTheRateAcrossReads)
{
    download_t dl{};
    dl.status = DLS_RECEIVING;
    dl.totalsize = 100000;
    Sys_AtomicStore(&ctx->running, 1u);
    Sys_AtomicStore(&enginedownloadactive, &dl);
    plugapiview_t v{};
    dl.completed = 1000;
    Plug_ApiReadViewAt(ctx, 100, 100, 10.0, &v, nullptr, 0);
    dl.completed = 5000;
    Plug_ApiReadViewAt(ctx, 100, 100, 11.0, &v, nullptr, 0);
    EXPECT_EQ(v.download, PLUG_VIEWDL_RECEIVING);
    EXPECT_EQ(v.completed, 5000);
    EXPECT_EQ(v.totalsize, 100000);
    EXPECT_EQ(v.rate, 4000);
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    Sys_AtomicStore(&ctx->running, 0u);
}

}  // namespace
