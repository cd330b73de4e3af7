// The "splash" property starts the picture's download, LoadSplashImage
// installs it on the download's worker, and a new value replaces a download
// without waiting for it under the context's lock, where its worker may be
// waiting too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "http/download.h"
#include "plugin/plug_splash.h"
#include "image_fixtures.h"
#include "plugin/plug_context.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"
#include "view_support.h"

namespace {

using kivtest::Tasks;

std::atomic<int> notified;
void CountNotification(void *)
{
    notified++;
}
plugbrowserfuncs_t funcs = {nullptr, CountNotification};

kivimg::Picture Solid(int width, int height, unsigned char r, unsigned char g, unsigned char b)
{
    kivimg::Picture p;
    p.width = width;
    p.height = height;
    for (int i = 0; i < width * height; i++)
        p.pixels.insert(p.pixels.end(), {r, g, b, 255});
    return p;
}

std::string Reply(const kivimg::Bytes &body, const char *type)
{
    return kivtest::Head("200 OK", std::string("Content-Type: ") + type +
                                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           std::string(body.begin(), body.end());
}

// Whether a thread started since `before` sleeps in a futex wait: a download
// worker past its last poll does so only when it waits for the lock.
bool NewThreadWaitsOnALock(const std::set<pid_t> &before)
{
    for (pid_t tid : Tasks()) {
        if (before.count(tid))
            continue;
        std::string syscall = kivtest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
        if (syscall.compare(0, 4, "202 ") == 0)  // futex on x86-64
            return true;
    }
    return false;
}

// The deadline of a wait for the loopback server or the worker.
constexpr std::chrono::milliseconds kWait{10000};

struct SplashState {
    int width = 0, height = 0;
    unsigned char b = 0, g = 0, r = 0;  // the first pixel
};

class SplashDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Plug_GetFuncs(1);
        notified = 0;
        ctx_ = Plug_CreateContext(&host_, &funcs);
        ASSERT_NE(ctx_, nullptr);
        prop_ = Plug_FindProp(ctx_, "splash");
        ASSERT_GE(prop_, 0);
    }
    void TearDown() override
    {
        if (ctx_)
            Plug_DestroyContext(ctx_);
    }
    SplashState Splash()
    {
        SplashState s;
        Plug_LockPlugin(ctx_, 1);
        if (ctx_->splashdata) {
            s.width = ctx_->splashwidth;
            s.height = ctx_->splashheight;
            s.b = ctx_->splashdata[0];
            s.g = ctx_->splashdata[1];
            s.r = ctx_->splashdata[2];
        }
        Plug_LockPlugin(ctx_, 0);
        return s;
    }
    // The splash keeper's download.
    download_t *Download() { return Sys_AtomicLoad(&ctx_->splashdl); }

    int host_ = 0;
    pluginctx_t *ctx_ = nullptr;
    int prop_ = -1;
};

TEST_F(SplashDownloadTest, PngAndJpegPicturesFromHttpUrls)
{
    const struct {
        const char *path, *type;
        kivimg::Bytes body;
        int width, height;
        unsigned char r, g, b;
    } cases[] = {
        {"/splash.png", "image/png", kivimg::PngFromPicture(Solid(3, 2, 255, 0, 0), false), 3, 2, 255, 0, 0},
        {"/splash.jpg", "image/jpeg", kivimg::JpegFromPicture(Solid(16, 8, 0, 0, 255), 95), 16, 8, 0, 0, 255},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        kivtest::ScriptServer server({{{Reply(c.body, c.type), 0}}});
        // A context of its own: the download seen below is this case's.
        Plug_DestroyContext(ctx_);
        ctx_ = Plug_CreateContext(&host_, &funcs);
        notified = 0;
        ASSERT_EQ(Plug_SetString(ctx_, prop_, server.url(c.path).c_str()), 1);
        ASSERT_TRUE(kivtest::WaitFor([&] { return Download() != nullptr; }, kWait)) << "the write started a download";
        download_t *dl = Download();
        EXPECT_EQ(dl->notifycomplete, &LoadSplashImage);
        EXPECT_EQ(dl->user, ctx_);
        ASSERT_TRUE(kivtest::WaitFor([&] { return Splash().width == c.width; }, kWait)) << "the picture arrived";
        SplashState s = Splash();
        EXPECT_EQ(s.height, c.height);
        EXPECT_NEAR(s.r, c.r, 8);
        EXPECT_NEAR(s.g, c.g, 8);
        EXPECT_NEAR(s.b, c.b, 8);
        EXPECT_TRUE(kivtest::WaitFor([&] { return notified >= 2; }, kWait)) << "told when the old picture went and the new came";
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(SplashDownloadTest, AValueThatIsNoHttpUrlDropsThePicture)
{
    kivtest::ScriptServer server({{{Reply(kivimg::PngFromPicture(Solid(2, 2, 0, 255, 0), false), "image/png"), 0}}});
    Plug_SetString(ctx_, prop_, server.url("/s.png").c_str());
    ASSERT_TRUE(kivtest::WaitFor([&] { return Splash().width == 2; }, kWait));
    for (const char *value : {"", "file:///etc/passwd", "splash.png"}) {
        SCOPED_TRACE(value);
        notified = 0;
        Plug_SetString(ctx_, prop_, value);
        EXPECT_STREQ(ctx_->splashurl, value);
        ASSERT_TRUE(kivtest::WaitFor([&] { return notified == 1; }, kWait));
        EXPECT_EQ(Download(), nullptr) << "nothing to fetch";
        EXPECT_EQ(Splash().width, 0) << "the page asked for another picture";
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// The interleaving a lock held around the setter makes possible: the old
// download has finished and its worker waits in LoadSplashImage for the
// context's lock, which the browser's thread holds (as the scriptable object
// does around a property write) while the new value arrives. Closing the old
// download inside the setter would wait for that worker for ever.
TEST_F(SplashDownloadTest, ANewValueWhileTheOldPictureWaitsForTheLock)
{
    kivimg::Bytes red = kivimg::PngFromPicture(Solid(2, 2, 255, 0, 0), false);
    kivimg::Bytes blue = kivimg::JpegFromPicture(Solid(8, 4, 0, 0, 255), 95);
    // The first reply comes a little late, once the lock is held.
    kivtest::ScriptServer server({{{"", 300}, {Reply(red, "image/png"), 0}}, {{Reply(blue, "image/jpeg"), 0}}});
    // The keeper first, so that the old download's worker is the only
    // thread that comes after.
    Plug_SetString(ctx_, prop_, "");
    ASSERT_TRUE(kivtest::WaitFor([&] { return notified == 1; }, kWait));
    std::set<pid_t> before = Tasks();
    std::atomic<int> stage{0};
    bool workerwaited = false;
    std::thread browser([&] {
        Plug_SetString(ctx_, prop_, server.url("/old.png").c_str());
        kivtest::WaitFor([&] { return Download() != nullptr; }, kWait);
        Plug_LockPlugin(ctx_, 1);
        download_t *old = Download();
        workerwaited = old && kivtest::WaitFor([&] {
            return Sys_AtomicLoad(&old->status) == DLS_COMPLETE && NewThreadWaitsOnALock(before);
        }, kWait);
        stage = 1;
        Plug_SetString(ctx_, prop_, server.url("/new.jpg").c_str());
        stage = 2;
        Plug_LockPlugin(ctx_, 0);  // now the keeper can close the old download
        stage = 3;
    });
    // A deadlock must fail the test, not hang it.
    if (!kivtest::WaitFor([&] { return stage == 3; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the browser's thread is stuck at stage " << stage.load();
        fflush(stdout);
        _exit(1);
    }
    browser.join();
    EXPECT_TRUE(workerwaited) << "the old download's worker was seen waiting for the lock";
    ASSERT_TRUE(kivtest::WaitFor([&] { return Splash().width == 8; }, kWait)) << "the new picture, never the old one, stays";
    EXPECT_NEAR(Splash().b, 255, 8);
    EXPECT_NEAR(Splash().r, 0, 8);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].find("GET /old.png"), std::string::npos);
    EXPECT_NE(server.requests()[1].find("GET /new.jpg"), std::string::npos);
}

TEST_F(SplashDownloadTest, DestroyDuringTheDownloadLeavesNothingRunning)
{
    std::set<pid_t> before = Tasks();
    int fds = kivtest::CountOpenFds();
    {
        // A server that answers only after the test is over.
        kivtest::ScriptServer server({{{"", 20000}, {"HTTP/1.1 200 OK\r\n\r\n", 0}}});
        Plug_SetString(ctx_, prop_, server.url("/slow.png").c_str());
        ASSERT_TRUE(kivtest::WaitFor([&] { return server.requests().size() == 1; }, kWait));
        Plug_DestroyContext(ctx_);
        ctx_ = nullptr;
        // The server is still in its pause: the destroy did not wait for it,
        // the worker stopped after its current wait.
        EXPECT_EQ(server.finished(), 0) << "the destroy waited for the server";
    }
    EXPECT_TRUE(kivtest::WaitFor([&] { return Tasks() == before; }, kWait)) << "no thread left";
    EXPECT_EQ(kivtest::CountOpenFds(), fds) << "no descriptor left";
}

}  // namespace
