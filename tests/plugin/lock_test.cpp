// No call of the core waits for a thread while it holds a lock. Each test
// holds a thread at the point where the old code waited for it (a gate), and
// checks that the call that used to wait returns while the gate is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http/download.h"
#include "plugin/plug_install.h"
#include "plugin_fixture.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

using namespace std::chrono_literals;
using kivtest::WaitFor;

// A door one thread waits at until the test opens it; the wait is bounded,
// so a fault shows as a failed expectation rather than a hung suite.
class Gate {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> hold(lock_);
        waiting_ = true;
        cond_.notify_all();
        cond_.wait_for(hold, 20s, [this] { return open_; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        cond_.notify_all();
    }
    bool Waiting()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return waiting_;
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool waiting_ = false;
    bool open_ = false;
};

// Runs a call on a thread of its own; Returned() tells whether it came back.
class Call {
public:
    template <typename F>
    explicit Call(F f) : thread_([this, f] {
        f();
        done_ = true;
    })
    {
    }
    ~Call() { thread_.join(); }
    bool Returned(std::chrono::milliseconds limit) { return WaitFor([this] { return done_.load(); }, limit); }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string Status(pluginctx_t *ctx)
{
    Plug_LockPlugin(ctx, 1);
    std::string text = ctx->statusmessage;
    Plug_LockPlugin(ctx, 0);
    return text;
}

class NoWaitUnderLockTest : public ::testing::Test {
protected:
    kivtest::EngineHome home_;
    kivtest::TempDir dir_;
};

// The first run finds no engine and ends; its thread is held in the status
// callback after running is clear. A start by script, with the context lock
// held, used to stop and join that thread under the lock: now it records the
// new run, which the old thread begins once it goes on.
TEST_F(NoWaitUnderLockTest, ScriptStartReturnsWhileTheOldThreadIsStillEnding)
{
    struct Page {
        pluginctx_t *ctx;
        Gate gate;
        std::atomic<int> held{0};
    } page{};
    static plugbrowserfuncs_t funcs = {nullptr, [](void *instance) {
                                           auto *p = static_cast<Page *>(instance);
                                           if (!Sys_AtomicLoad(&p->ctx->running) && p->held++ == 0)
                                               p->gate.Wait();
                                       }};
    plug_engineurl = "ftp://127.0.0.1/refused";  // no engine, and no download for it
    page.ctx = Plug_CreateContext(&page, &funcs);
    pluginctx_t *ctx = page.ctx;
    ASSERT_NE(ctx, nullptr);
    Plug_SetInteger(ctx, Plug_FindProp(ctx, "multiple"), 1);
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    ASSERT_TRUE(WaitFor([&] { return page.gate.Waiting(); }));

    home_.InstallEngine(kivtest::ScriptEngine(dir_.path()));
    int running = Plug_FindProp(ctx, "running");
    bool prompt;
    {
        Call script([&] {
            Plug_LockPlugin(ctx, 1);
            Plug_SetInteger(ctx, running, 1);
            Plug_LockPlugin(ctx, 0);
        });
        prompt = script.Returned(5s);
        page.gate.Open();
    }
    EXPECT_TRUE(prompt) << "the start waited for the ending thread";
    EXPECT_TRUE(WaitFor([&] { return Status(ctx) == "Started"; })) << "the recorded run began: " << Status(ctx);
    Plug_DestroyContext(ctx);
}

// A worker that is still finishing an engine download it has marked
// complete: the lookup used to close (join) it with globalmutex held, and
// every start waited for that lock behind it.
int GatedWorker(void *arg)
{
    auto *dl = static_cast<download_t *>(arg);
    static_cast<Gate *>(dl->user)->Wait();
    Sys_AtomicStore(&dl->keeprunning, 0);
    return 0;
}

TEST_F(NoWaitUnderLockTest, StartIsNotHeldBehindAFinishingEngineDownload)
{
    plug_enginesha256 = kivtest::some_digest;  // so that the run starts a download of its own
    Gate gate;
    download_t *dl = DL_Create(plug_engineurl, DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    dl->user = &gate;
    Sys_AtomicStore(&dl->keeprunning, 1);
    Sys_AtomicStore(&dl->status, DLS_COMPLETE);
    dl->thread = Sys_CreateThread("download", GatedWorker, dl, 0, 0);
    ASSERT_NE(dl->thread, nullptr);
    Sys_LockMutex(globalmutex);
    Sys_AtomicStore(&enginedownloadactive, dl);
    Sys_UnlockMutex(globalmutex);
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting(); }));

    kivtest::RecordingContext rec;
    Plug_SetInteger(rec.ctx(), Plug_FindProp(rec.ctx(), "multiple"), 1);
    bool lookup, start;
    {
        char path[1024] = "";
        Call looking([&] { Plug_GetDownloadedName(path, sizeof(path)); });
        lookup = looking.Returned(5s);
        Call starting([&] { Plug_StartContext(rec.ctx()); });
        start = starting.Returned(5s);
        if (!lookup || !start)
            gate.Open();
    }
    EXPECT_TRUE(lookup) << "the lookup waited for the download's worker";
    EXPECT_TRUE(start) << "the start waited behind the download";
    EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), dl) << "an unsettled download stays where it is";

    // Once the worker lets go, the run collects the record and, as no engine
    // came of it, starts a download of its own (whose record may well take
    // the freed one's address: the generation tells them apart).
    auto generation = [] {
        Sys_LockMutex(globalmutex);
        unsigned int g = enginedownloadgeneration;
        Sys_UnlockMutex(globalmutex);
        return g;
    };
    unsigned int before = generation();
    gate.Open();
    EXPECT_TRUE(WaitFor([&] { return generation() != before; }));
    rec.Destroy();
}

}  // namespace
