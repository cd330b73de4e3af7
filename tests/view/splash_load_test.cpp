#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "http/download.h"
#include "plugin/plug_splash.h"
#include "image_fixtures.h"
#include "plugin/plug_context.h"
#include "sys/sys_threads.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;

// A body stream over a string, handing out at most `chunk` bytes per read.
struct StringStream {
    // Must stay the first member: the loader holds only a pointer to funcs, and Self casts that
    // pointer back to the whole stream.
    vfsstream_t funcs{};
    std::string data;
    size_t pos = 0;
    int chunk = 1 << 30;
    int closes = 0;

    static StringStream *Self(vfsstream_t *f) { return reinterpret_cast<StringStream *>(f); }
    static int Read(vfsstream_t *f, void *buf, int n)
    {
        StringStream *s = Self(f);
        size_t left = s->data.size() - s->pos;
        // The smallest of what is left, the caller's buffer and chunk. With 20 bytes and a chunk
        // of 7 the reads give 7, 7, 6 and then 0, which marks the end of the body.
        size_t take = std::min<size_t>({left, static_cast<size_t>(n), static_cast<size_t>(s->chunk)});
        memcpy(buf, s->data.data() + s->pos, take);
        s->pos += take;
        return static_cast<int>(take);
    }
    // The bytes still unread, not the total, so the value shrinks with each read.
    static int64_t Len(vfsstream_t *f) { return static_cast<int64_t>(Self(f)->data.size() - Self(f)->pos); }
    // Only counts the call and frees nothing, so Load can still read closes after the loader has
    // returned.
    static int Close(vfsstream_t *f)
    {
        Self(f)->closes++;
        return 1;
    }
    explicit StringStream(const Bytes &b) : data(b.begin(), b.end())
    {
        funcs.ReadBytes = Read;
        funcs.GetLen = Len;
        funcs.Close = Close;
    }
};
static_assert(offsetof(StringStream, funcs) == 0);

std::atomic<int> notifications;
void *lasthost;

void CountStatus(void *host)
{
    notifications++;
    lasthost = host;
}

// A context as the core makes it, with its lock as a started context has.
class SplashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notifications = 0;
        plugbrowserfuncs_t funcs{nullptr, CountStatus};
        ctx = Plug_CreateContext(&host, &funcs);
        ASSERT_NE(ctx, nullptr);
        ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    }
    void TearDown() override { Plug_DestroyContext(ctx); }

    // Runs the loader over a download of body (or of no stream at all).
    void Load(const Bytes *body, int chunk = 1 << 30, int *closes = nullptr, int state = DLS_COMPLETE)
    {
        download_t dl{};
        dl.status = state;
        dl.user = ctx;
        dl.url = "http://127.0.0.1/splash";
        StringStream *stream = body ? new StringStream(*body) : nullptr;
        if (stream) {
            stream->chunk = chunk;
            dl.file = &stream->funcs;
        }
        LoadSplashImage(&dl);
        // The loader takes over the stream: whatever the status or the body, it must clear dl.file
        // and close the stream exactly once.
        EXPECT_EQ(dl.file, nullptr);
        if (stream) {
            EXPECT_EQ(stream->closes, 1);
            if (closes)
                *closes = stream->closes;
            delete stream;
        }
    }

    // The splash in the documented layout: rows bottom first, blue, green,
    // red, with byte 3 ignored.
    Bytes SplashBGR()
    {
        // Steps four bytes per pixel and copies three, with no padding between rows. A cleared
        // splash has size 0 x 0 and gives an empty result.
        Bytes out;
        for (int i = 0; i < ctx->splashwidth * ctx->splashheight; i++)
            out.insert(out.end(), ctx->splashdata + i * 4, ctx->splashdata + i * 4 + 3);
        return out;
    }

    // Turns top-down RGBA into the splash layout for comparison. With a height of 2, output row 0
    // is read from picture row 1.
    static Bytes ExpectedBGR(const Picture &p)
    {
        Bytes out;
        for (int r = 0; r < p.height; r++) {
            for (int x = 0; x < p.width; x++) {
                const unsigned char *px = &p.pixels[(static_cast<size_t>(p.height - 1 - r) * p.width + x) * 4];
                out.insert(out.end(), {px[2], px[1], px[0]});
            }
        }
        return out;
    }

    // Only its address matters: the status callback must get it back.
    int host = 0;
    pluginctx_t *ctx = nullptr;
};

// rgb holds the top row first and needs w * h * 3 bytes. With w = 2, row 1 is bytes 6 to 11.
Bytes RgbPng(int w, int h, const Bytes &rgb)
{
    kivimg::PngSpec s;
    s.width = w;
    s.height = h;
    for (int y = 0; y < h; y++)
        s.rows.push_back(Bytes(rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3));
    return kivimg::PngFile(s);
}

TEST_F(SplashTest, RedThenGreenBecomesBlueGreenRed)
{
    Bytes png = RgbPng(2, 1, {255, 0, 0, 0, 255, 0});
    Load(&png);
    ASSERT_NE(ctx->splashdata, nullptr);
    EXPECT_EQ(ctx->splashwidth, 2);
    EXPECT_EQ(ctx->splashheight, 1);
    EXPECT_EQ(SplashBGR(), (Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(lasthost, &host);
}

TEST_F(SplashTest, BottomRowComesFirst)
{
    // White above black: grey values read the same in either channel order, so only the row order
    // can fail here.
    Bytes png = RgbPng(1, 2, {255, 255, 255, 0, 0, 0});
    Load(&png);
    EXPECT_EQ(SplashBGR(), (Bytes{0, 0, 0, 255, 255, 255}));
}

TEST_F(SplashTest, JpegIsDecodedFirst)
{
    // JPEG is lossy, so the expected pixels come from decoding the same bytes, not from the source
    // picture. 33 x 17 also leaves partly used 8 x 8 blocks at the edges.
    Bytes jpeg = kivimg::JpegFromPicture(kivimg::MakePicture(33, 17, false));
    Picture decoded;
    ASSERT_TRUE(kivimg::JpegDirectDecode(jpeg, &decoded));
    Load(&jpeg);
    ASSERT_EQ(ctx->splashwidth, 33);
    ASSERT_EQ(ctx->splashheight, 17);
    EXPECT_TRUE(SplashBGR() == ExpectedBGR(decoded));
    EXPECT_EQ(notifications, 1);
}

TEST_F(SplashTest, BodyHandedOverInPiecesIsReadWhole)
{
    Picture p = kivimg::MakePicture(40, 30, true);
    Bytes png = kivimg::PngFromPicture(p, true);
    // Seven bytes is less than the 8-byte PNG signature, so even that arrives in two reads.
    Load(&png, 7);
    ASSERT_EQ(ctx->splashwidth, 40);
    EXPECT_TRUE(SplashBGR() == ExpectedBGR(p));
}

TEST_F(SplashTest, NoStreamClearsAndNotifies)
{
    Bytes png = RgbPng(1, 1, {1, 2, 3});
    Load(&png);
    ASSERT_NE(ctx->splashdata, nullptr);
    notifications = 0;
    Load(nullptr);
    EXPECT_EQ(ctx->splashdata, nullptr);
    EXPECT_EQ(ctx->splashwidth, 0);
    EXPECT_EQ(ctx->splashheight, 0);
    EXPECT_EQ(notifications, 1);
}

TEST_F(SplashTest, UndecodableDataClearsWithoutNotifying)
{
    Bytes png = RgbPng(1, 1, {1, 2, 3});
    Load(&png);
    notifications = 0;
    const Bytes bodies[] = {Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{}};
    for (const Bytes &body : bodies) {
        // Keeps the decoders' complaints off the test's own output; their text is not checked.
        kivtest::CaptureFd err(2);
        Load(&body);
        err.Finish();
        EXPECT_EQ(ctx->splashdata, nullptr);
        EXPECT_EQ(ctx->splashwidth, 0);
        EXPECT_EQ(ctx->splashheight, 0);
    }
    EXPECT_EQ(notifications, 0);
}

// A download that failed or was cut short may hold a body that still
// decodes (JPEG completes what is missing, and a PNG may be whole before a
// connection fails): it shows nothing, and the old picture goes.
TEST_F(SplashTest, OnlyACompleteDownloadShowsItsPicture)
{
    Bytes png = RgbPng(1, 1, {1, 2, 3});
    Bytes jpeg = kivimg::JpegFromPicture(kivimg::MakePicture(32, 32, false));
    Bytes halfjpeg(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    struct Case {
        const char *what;
        const Bytes *body;
        int state;
    };
    const Case cases[] = {
        {"whole PNG of a failed download", &png, DLS_FAILED},
        {"half a JPEG of a failed download", &halfjpeg, DLS_FAILED},
        {"a download still receiving", &jpeg, DLS_RECEIVING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a picture shown, so that there is one to drop.
        Load(&png);
        ASSERT_NE(ctx->splashdata, nullptr);
        notifications = 0;
        kivtest::CaptureFd err(2);
        Load(c.body, 1 << 30, nullptr, c.state);
        EXPECT_EQ(err.Finish(), "") << "the body is not even decoded";
        EXPECT_EQ(ctx->splashdata, nullptr);
        EXPECT_EQ(ctx->splashwidth, 0);
        EXPECT_EQ(ctx->splashheight, 0);
        EXPECT_EQ(notifications, 1) << "the front end drops the old picture";
    }
}

// Each PNG splash used to print libjpeg's "Not a JPEG file" on the
// browser's terminal: the JPEG reader was asked first about any data.
TEST_F(SplashTest, PngSplashPrintsNothing)
{
    Bytes png = RgbPng(2, 1, {255, 0, 0, 0, 255, 0});
    kivtest::CaptureFd err(2);
    Load(&png);
    EXPECT_EQ(err.Finish(), "");
    // Silence alone would also come from a loader that did nothing.
    EXPECT_EQ(ctx->splashwidth, 2);
}

TEST_F(SplashTest, WorksBeforeTheContextHasALock)
{
    Sys_DestroyMutex(ctx->mutex);
    ctx->mutex = nullptr;
    Bytes png = RgbPng(1, 1, {1, 2, 3});
    Load(&png);
    EXPECT_EQ(SplashBGR(), (Bytes{3, 2, 1}));
}

std::atomic<bool> lockwasfree;
// A global because the callback is passed only the host pointer.
pluginctx_t *probectx;

void ProbeLock(void *)
{
    // Another thread must be able to take the context's lock while the
    // front end is being told.
    std::thread t([] {
        // The lock is recursive, so the notifying thread could take it again even while holding
        // it; only another thread can tell. Trying instead of waiting matters too: with the lock
        // held, a waiting thread and the join below would block each other.
        lockwasfree = Sys_TryLockMutex(probectx->mutex) == 1;
        if (lockwasfree)
            Sys_UnlockMutex(probectx->mutex);
    });
    t.join();
}

TEST_F(SplashTest, FrontEndIsToldWithoutTheLockHeld)
{
    ctx->statuschanged = ProbeLock;
    probectx = ctx;
    // Stays false if the callback never runs, so a missing notification fails as well.
    lockwasfree = false;
    Bytes png = RgbPng(1, 1, {1, 2, 3});
    Load(&png);
    EXPECT_TRUE(lockwasfree);
}

TEST_F(SplashTest, ReaderUnderTheLockAlwaysSeesAConsistentSplash)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            Plug_LockPlugin(ctx, 1);
            bool none = ctx->splashdata == nullptr;
            bool sized = ctx->splashwidth > 0 && ctx->splashheight > 0;
            // Data and size must be present together or absent together. A null pointer with a
            // size left over is caught by the first test, before splashdata is read. Byte 0 is
            // blue, which is 3 for the pixel 1, 2, 3.
            if (none == sized || (sized && ctx->splashdata[0] != 3))
                bad++;
            Plug_LockPlugin(ctx, 0);
        }
    });
    Bytes png = RgbPng(2, 2, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3});
    Bytes junk = {'x'};
    for (int i = 0; i < 200; i++) {
        kivtest::CaptureFd err(2);
        // Rounds 0, 3, 6 and so on clear the splash and the others install one, so the reader
        // meets clearing, installing and replacing.
        Load(i % 3 ? &png : &junk);
        err.Finish();
    }
    // Must come before the join, as the reader loops until it is set. The join in turn ends all
    // use of ctx before TearDown destroys it.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
