// Runs that first have to download the engine: a loopback HTTP server serves
// a script engine as the engine download, the core's real download client
// fetches it, and the core checks, promotes and starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/download.h"
#include "plugin/plug_crashpoint.h"
#include "plugin/plug_install.h"
#include "plugin/plug_runevents.h"
#include "engine_server.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

using namespace std::chrono_literals;
using kivtest::EngineServer;
using kivtest::ReadFile;
using kivtest::Sha256Hex;
using kivtest::RecordingContext;
using kivtest::WaitFor;

const char failedtext[] = "Engine download failed. Try later, or fix internet connection.";
const char refusedtext[] = "Engine download refused: it was not the expected engine, and it was not run.";

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        leaks_ = std::make_unique<kivtest::LeakCheck>();
        con_logpath = logfile_.c_str();
        // The reference engine is the download, run headless.
        engine_ = ReadFile(KIVENGINE_PATH);
        unsetenv("DISPLAY");
        unsetenv("KIVENGINE_FAULT");
        digest_ = Sha256Hex(engine_);
        plug_enginesha256 = digest_.c_str();
    }
    void TearDown() override
    {
        for (auto &rec : recs_)
            rec->Destroy();
        recs_.clear();
        kivtest::CollectEngineDownload();
        con_logpath = "/tmp/kivlog";
        server_.reset();
        EXPECT_EQ(Sys_AtomicLoad(&activecontext), nullptr);
        leaks_->Check();
    }
    void Serve(EngineServer::Reply reply)
    {
        server_ = std::make_unique<EngineServer>(std::move(reply));
        url_ = server_->url();
        plug_engineurl = url_.c_str();
    }
    EngineServer::Reply Engine() const
    {
        EngineServer::Reply reply;
        reply.body = engine_;
        return reply;
    }
    // Starts a context on a download that pauses after its first 1000 bytes,
    // and waits until the transfer shows.
    RecordingContext *StartHeldDownload()
    {
        EngineServer::Reply reply = Engine();
        reply.holdat = 1000;
        Serve(reply);
        RecordingContext *rec = NewContext();
        EXPECT_EQ(Plug_StartContext(rec->ctx()), 1);
        EXPECT_TRUE(WaitFor([&] { return rec->Status().rfind("Download pending. At", 0) == 0; }, 60s));
        return rec;
    }
    RecordingContext *NewContext()
    {
        recs_.push_back(std::make_unique<RecordingContext>());
        return recs_.back().get();
    }
    bool EngineStarted()
    {
        for (auto &rec : recs_)
            if (rec->Saw("Starting"))
                return true;
        return false;
    }
    std::string Log() { return ReadFile(logfile_); }

    kivtest::EngineHome home_;  // declared first: it restores the URL and digest last
    kivtest::TempDir dir_;
    std::string logfile_ = dir_.file("kivlog");
    std::string engine_;
    std::string digest_;
    std::string url_;
    std::unique_ptr<EngineServer> server_;
    std::vector<std::unique_ptr<RecordingContext>> recs_;
    std::unique_ptr<kivtest::LeakCheck> leaks_;
};

// The state folder here is the one an absolute XDG_STATE_HOME names.
TEST_F(DownloadTest, FirstStartDownloadsChecksPromotesAndStarts)
{
    std::string statedir = dir_.file("state") + "/kivarena/";
    setenv("XDG_STATE_HOME", dir_.file("state").c_str(), 1);  // EngineHome puts it back
    Serve(Engine());
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 60s));
    Plug_CloseRetiredDownload();  // the install follows the start on the download's worker

    EXPECT_NE(Log().find("downloading " + url_ + "\n"), std::string::npos);
    EXPECT_EQ(ReadFile(home_.installed()), engine_);
    struct stat st;
    ASSERT_EQ(stat(home_.installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_EQ(access((statedir + "pendingtestgl.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access((statedir + "curtestgl.seal").c_str(), F_OK), 0) << "sealed at its install";
    EXPECT_EQ(access((home_.kivdir() + "curtestgl.seal").c_str(), F_OK), -1);
    EXPECT_EQ(access(home_.statedir().c_str(), F_OK), -1) << "the folder below HOME is not used";

    // Every text before completion is a download text; completion comes once.
    std::vector<std::string> statuses = rec->Statuses();
    size_t done = 0;
    while (done < statuses.size() && statuses[done] != "Download completed!") {
        EXPECT_EQ(statuses[done].rfind("Download pending.", 0), 0u) << statuses[done];
        done++;
    }
    ASSERT_LT(done, statuses.size());
    EXPECT_GE(done, 1u) << "the first poll shows a text at once";
    EXPECT_EQ(server_->requests(), 1);
    EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), nullptr) << "collected by the run";
}

// The install of a verified download (its flush, rename, the folder's
// flush and the seal) follows on the download's worker: held there after the
// file's flush, the first start has already run the verified engine from its
// descriptor, with nothing in place yet; once let go, the engine is installed
// and sealed.
std::mutex installhold;
std::condition_variable installwake;
bool installheld = false, installreleased = false;

void HoldInstall(const char *point)
{
    if (strcmp(point, "engine-flushed"))
        return;
    std::unique_lock<std::mutex> hold(installhold);
    installheld = true;
    installwake.notify_all();
    installwake.wait_for(hold, 60s, [] { return installreleased; });
}

TEST_F(DownloadTest, FirstStartRunsTheVerifiedEngineBeforeItsInstall)
{
    plug_crashhook = HoldInstall;
    Serve(Engine());
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    EXPECT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 60s)) << Log();
    {
        std::unique_lock<std::mutex> hold(installhold);
        EXPECT_TRUE(installwake.wait_for(hold, 60s, [] { return installheld; }));
        EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1) << "installed before the engine ran";
        EXPECT_EQ(access(home_.seal().c_str(), F_OK), -1);
        installreleased = true;
    }
    installwake.notify_all();
    kivtest::CollectEngineDownload();  // waits for the install
    plug_crashhook = nullptr;
    EXPECT_EQ(ReadFile(home_.installed()), engine_);
    EXPECT_EQ(access(home_.seal().c_str(), F_OK), 0) << Log();
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1);
}

TEST_F(DownloadTest, ProgressIsRewrittenOnEveryPollDuringTheTransfer)
{
    plug_downloadpoll = 0.01;  // once a second by default
    RecordingContext *rec = StartHeldDownload();
    // The server holds the body after its first 1000 bytes.
    std::regex progresstext("Download pending\\. At 1000 of " + std::to_string(engine_.size()) + "\\.");
    ASSERT_TRUE(WaitFor([&] { return std::regex_match(rec->Status(), progresstext); }, 60s)) << rec->Status();
    std::string progress = rec->Status();
    int before = rec->Notifications();
    EXPECT_TRUE(WaitFor([&] { return rec->Notifications() - before >= 3; }))
        << "notified on every poll though nothing moved";
    EXPECT_EQ(rec->Status(), progress);
    server_->Release();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 60s));
}

TEST_F(DownloadTest, FailedDownloadIsRetriedAtTheNextStart)
{
    EngineServer::Reply missing;
    missing.status = 404;
    missing.body = "no such file";
    Serve(missing);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    // running is cleared as the text is set, the page told of it after.
    ASSERT_TRUE(WaitFor([&] { return !rec->Running() && rec->Saw(failedtext); }, 60s)) << rec->Status();
    download_t *failed = Sys_AtomicLoad(&enginedownloadactive);
    ASSERT_NE(failed, nullptr) << "the failed record waits for the next start";
    EXPECT_EQ(Sys_AtomicLoad(&failed->status), DLS_FAILED);
    EXPECT_FALSE(EngineStarted());

    server_->SetReply(Engine());
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 60s));
    EXPECT_EQ(server_->requests(), 2);
}

// A second start that collects a failed download and retries it before the
// first run's next poll must not leave that run waiting on the retry: it has
// failed, and it says so.
TEST_F(DownloadTest, RunWhoseFailedDownloadIsRetriedByAnotherStartEnds)
{
    EngineServer::Reply missing;
    missing.status = 404;
    missing.body = "no such file";
    Serve(missing);
    RecordingContext *first = NewContext();
    RecordingContext *second = NewContext();
    for (RecordingContext *rec : {first, second})
        Plug_SetInteger(rec->ctx(), Plug_FindProp(rec->ctx(), "multiple"), 1);
    ASSERT_EQ(Plug_StartContext(first->ctx()), 1);
    ASSERT_TRUE(WaitFor(
        [&] {
            download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
            return dl && Sys_AtomicLoad(&dl->status) == DLS_FAILED && !Sys_AtomicLoad(&dl->keeprunning);
        },
        60s));
    EngineServer::Reply held = Engine();
    held.holdat = 1000;
    server_->SetReply(held);
    ASSERT_EQ(Plug_StartContext(second->ctx()), 1);

    ASSERT_TRUE(WaitFor([&] { return !first->Running(); }, 60s)) << "the first run follows the retry";
    EXPECT_EQ(first->Status(), failedtext);
    EXPECT_TRUE(second->Running());
    server_->Release();
    ASSERT_TRUE(WaitFor([&] { return second->Status() == "Ready"; }, 60s));
    EXPECT_EQ(server_->requests(), 2);
}

struct RefusedCase {
    const char *name;
    std::function<void(EngineServer::Reply &, std::string &digest)> spoil;
    const char *logged;
    const char *shown;  // a body that is not the engine is not blamed on the network
};

const RefusedCase refused_cases[] = {
    {"DigestMismatch", [](EngineServer::Reply &r, std::string &) { r.body[100] ^= 1; }, "digest does not match",
     refusedtext},
    {"BodyCutShort", [](EngineServer::Reply &r, std::string &) { r.cutat = 5000; }, nullptr, failedtext},
};

class RefusedDownloadTest : public DownloadTest, public ::testing::WithParamInterface<RefusedCase> {};

// Nothing executable is left behind, and the engine is not run.
TEST_P(RefusedDownloadTest, LeavesNothingAndRunsNothing)
{
    EngineServer::Reply reply = Engine();
    GetParam().spoil(reply, digest_);
    plug_enginesha256 = digest_.c_str();
    Serve(reply);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }, 60s));
    EXPECT_EQ(rec->Status(), GetParam().shown);
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1);
    EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);
    EXPECT_FALSE(EngineStarted());
    if (GetParam().logged) {
        EXPECT_NE(Log().find(GetParam().logged), std::string::npos) << Log();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDownloadTest, ::testing::ValuesIn(refused_cases),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

// A build without a valid digest has nothing to check a download by: no
// request is sent at all, the window says what to do instead, the page
// hears why, and the log says so.
TEST_F(DownloadTest, WithoutAValidDigestNoDownloadIsSent)
{
    const std::pair<const char *, std::function<void(std::string &)>> table[] = {
        {"NoDigestConfigured", [](std::string &d) { d = ""; }},
        {"MalformedDigest", [](std::string &d) { d[10] = 'g'; }},
        {"DigestCutShort", [](std::string &d) { d.pop_back(); }},
    };
    Serve(Engine());
    for (const auto &[name, spoil] : table) {
        SCOPED_TRACE(name);
        std::string digest = digest_;
        spoil(digest);
        plug_enginesha256 = digest.c_str();
        RecordingContext *rec = NewContext();
        ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
        plugrunevents_t runs = {};
        ASSERT_TRUE(rec->WaitForRunsEnded(1, &runs));
        EXPECT_EQ(rec->Status(),
                  "This plug-in was built without an engine checksum, so it cannot install the engine. Install the "
                  "engine by hand or use a package built with one.");
        EXPECT_STREQ(Plug_RunEndText(runs.lastend), "no checksum");
        EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), nullptr);
        EXPECT_NE(Log().find("built without a valid engine checksum"), std::string::npos) << Log();
        rec->Destroy();
    }
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1);
}

// Bytes changed in the pending file while the download runs, after they
// were written, as whoever could write the file would: the hash is of the
// file as read back (a piece behind the writer, and the server holds within
// the first piece), so the digest is not the engine's, and nothing is
// promoted, sealed or run.
TEST_F(DownloadTest, PendingFileChangedAfterItsBytesWereWrittenIsRefused)
{
    RecordingContext *rec = StartHeldDownload();
    auto size = [&] {
        struct stat st;
        return stat(home_.pending().c_str(), &st) == 0 ? st.st_size : -1;
    };
    ASSERT_TRUE(WaitFor([&] { return size() == 1000; }, 60s)) << "the server holds after 1000 bytes";
    int fd = open(home_.pending().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = static_cast<char>(engine_[10] ^ 1);
    ASSERT_EQ(pwrite(fd, &byte, 1, 10), 1);
    close(fd);
    server_->Release();

    ASSERT_TRUE(WaitFor([&] { return !rec->Running(); }, 60s));
    EXPECT_EQ(rec->Status(), refusedtext);
    EXPECT_NE(Log().find("digest does not match"), std::string::npos) << Log();
    EXPECT_EQ(access(home_.pending().c_str(), F_OK), -1);
    EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);
    EXPECT_EQ(access(home_.seal().c_str(), F_OK), -1);
    EXPECT_FALSE(EngineStarted());
}

struct StopCase {
    const char *name;
    bool destroy;  // else a script write of "running" = 0, a stop without waiting
};

class StopWhileDownloadingTest : public DownloadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileDownloadingTest, EndsPromptlyAndStartsNoEngine)
{
    RecordingContext *rec = StartHeldDownload();
    // The server holds the transfer until it is released below, so a stop
    // that waited for the download would not come back before that.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        if (GetParam().destroy) {
            rec->Destroy();
        } else {
            Plug_SetInteger(rec->ctx(), Plug_FindProp(rec->ctx(), "running"), 0);
            WaitFor([&] { return !rec->Running(); }, 30s);
        }
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); }, 30s)) << "the stop waited for the download";
    server_->Release();
    stopper.join();
    EXPECT_FALSE(rec->ctx() && rec->Running());

    // The download itself goes on and completes; the stopped run stays
    // stopped: its thread ends without starting the engine (a destroy has
    // already waited for it).
    ASSERT_TRUE(WaitFor([&] {
        download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
        return dl && Sys_AtomicLoad(&dl->status) == DLS_COMPLETE;
    }, 60s));
    if (rec->ctx()) {
        ASSERT_TRUE(WaitFor([&] { return Sys_AtomicLoad(&rec->ctx()->threadended) != 0; }, 30s));
    }
    EXPECT_FALSE(EngineStarted());
    EXPECT_FALSE(rec->ctx() && rec->Running());
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileDownloadingTest,
                         ::testing::Values(StopCase{"Destroy", true}, StopCase{"RunningSetToZero", false}),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return info.param.name; });

// Script writes come with the context lock held. A start by script over a
// run that a stop ended in the download phase waits for that run's thread,
// which must therefore finish without the lock. The context has no status
// callback: the recording one reads the text under the lock, which a
// browser's does not.
TEST_F(DownloadTest, ScriptRestartOverARunStoppedWhileDownloading)
{
    EngineServer::Reply reply = Engine();
    reply.holdat = 1000;
    Serve(reply);
    static plugbrowserfuncs_t nocallbacks = {nullptr, nullptr};
    static int page;
    Plug_GetFuncs(1);
    pluginctx_t *ctx = Plug_CreateContext(&page, &nocallbacks);
    ASSERT_NE(ctx, nullptr);
    auto status = [ctx] {
        Plug_LockPlugin(ctx, 1);
        std::string text = ctx->statusmessage;
        Plug_LockPlugin(ctx, 0);
        return text;
    };
    int running = Plug_FindProp(ctx, "running");
    Plug_SetInteger(ctx, Plug_FindProp(ctx, "multiple"), 1);  // else the old run still holds the page's one slot
    ASSERT_EQ(Plug_StartContext(ctx), 1);
    ASSERT_TRUE(WaitFor([&] { return status().rfind("Download pending. At", 0) == 0; }, 60s)) << status();

    std::atomic<bool> restarted{false};
    std::thread script([&] {
        Plug_LockPlugin(ctx, 1);
        Plug_SetInteger(ctx, running, 0);
        while (Sys_AtomicLoad(&ctx->running))
            std::this_thread::sleep_for(1ms);
        Plug_SetInteger(ctx, running, 1);
        Plug_LockPlugin(ctx, 0);
        restarted = true;
    });
    if (!WaitFor([&] { return restarted.load(); }, 60s)) {
        // The script's thread and the old run wait on each other for good.
        fprintf(stderr, "the restart deadlocked with the ending run\n");
        abort();
    }
    script.join();
    EXPECT_NE(Sys_AtomicLoad(&ctx->running), 0u) << "the restart began a new run";
    Plug_DestroyContext(ctx);
}

// The run learns of the end of the download from the download itself, not
// from its next poll: with polls a minute apart, the engine still starts as
// soon as the held body is released, and a refused body is reported at once.
TEST_F(DownloadTest, EngineStartsTheMomentTheDownloadEnds)
{
    for (bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "refused" : "verified");
        EngineServer::Reply reply = Engine();
        reply.holdat = 1000;
        if (spoil)
            reply.body[2000] ^= 1;
        Serve(reply);
        plug_downloadpoll = 60;
        RecordingContext *rec = NewContext();
        ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
        ASSERT_TRUE(WaitFor([&] { return rec->Status().rfind("Download pending.", 0) == 0; }, 10s));
        server_->Release();
        if (spoil) {
            EXPECT_TRUE(WaitFor([&] { return rec->Status() == refusedtext; }, 10s)) << rec->Status();
        } else {
            EXPECT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 10s)) << rec->Status();
            EXPECT_TRUE(rec->Saw("Download completed!"));
        }
        rec->Destroy();
        kivtest::CollectEngineDownload();
        unlink(home_.installed().c_str());
    }
}

// The download phase's texts, state by state, on a record the test moves by
// hand (no worker): a state shows its text once however many polls find it,
// and the transfer's text is rewritten and notified on every poll.
TEST_F(DownloadTest, EachStateShowsItsTextAndOnlyTheTransferRepeats)
{
    plug_downloadpoll = 0.005;
    download_t *dl = DL_Create(plug_engineurl, DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    Sys_LockMutex(globalmutex);
    Sys_AtomicStore(&enginedownloadactive, dl);
    Sys_UnlockMutex(globalmutex);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);

    const std::pair<int, const char *> shown[] = {
        {DLS_PENDING, "Download pending."},
        {DLS_RESOLVING, "Download pending. Resolving hostname."},
        {DLS_REQUESTING, "Download pending. Reqeusting file."},
        {DLS_RECEIVING, "Download pending. At 1000 of 5000."},
        {DLS_FAILED, failedtext},
    };
    auto polls = [] { return Sys_AtomicLoad(&plug_downloadpolls); };
    Sys_AtomicStore(&dl->completed, int64_t{1000});
    Sys_AtomicStore(&dl->totalsize, int64_t{5000});
    for (const auto &row : shown) {
        // Named copies, not bindings: a lambda may not capture a binding
        // under every compiler we build with.
        int state = row.first;
        const char *text = row.second;
        Sys_AtomicStore(&dl->status, state);
        ASSERT_TRUE(WaitFor([&] { return rec->Status() == text; })) << text << ", shown: " << rec->Status();
        unsigned int seen = polls();
        if (state != DLS_FAILED) {
            ASSERT_TRUE(WaitFor([&] { return polls() - seen >= 3; }));
        }
    }

    // The failed text stays for the run's end, which notifies again.
    std::vector<std::string> statuses = rec->Statuses();
    for (const auto &[state, text] : shown) {
        long count = std::count(statuses.begin(), statuses.end(), std::string(text));
        if (state == DLS_RECEIVING) {
            EXPECT_GE(count, 3) << text;
        } else if (state != DLS_FAILED) {
            EXPECT_EQ(count, 1) << text;
        }
    }
    EXPECT_TRUE(WaitFor([&] { return !rec->Running(); }));
    EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), dl) << "a failed record waits for the next start";
}

// An installed engine that is not the one this plug-in was built for is
// updated: it stays in place, unrun, while the new one downloads, the texts
// say so, and the new one is run once it is verified. The next start finds
// it sealed and downloads nothing.
TEST_F(DownloadTest, EngineOfAnotherDigestIsUpdatedBeforeItRuns)
{
    kivtest::TempDir olddir;
    home_.InstallEngine(kivtest::ScriptEngine(olddir.path()));
    std::string old = ReadFile(home_.installed());
    EngineServer::Reply reply = Engine();
    reply.holdat = 1000;
    Serve(reply);
    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return rec->Status().rfind("Engine update pending. At", 0) == 0; }, 10s))
        << rec->Status();
    EXPECT_EQ(ReadFile(home_.installed()), old) << "the old engine stays until the new one is verified";
    server_->Release();
    ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 15s)) << rec->Status();
    EXPECT_TRUE(rec->Saw("Engine update completed!"));
    for (const std::string &text : rec->Statuses())
        EXPECT_NE(text.rfind("Download ", 0), 0u) << text;
    Plug_CloseRetiredDownload();  // the install follows the start
    EXPECT_EQ(ReadFile(home_.installed()), engine_);
    EXPECT_EQ(access(olddir.file("pid").c_str(), F_OK), -1) << "the old engine never ran";

    rec->Destroy();
    RecordingContext *again = NewContext();
    ASSERT_EQ(Plug_StartContext(again->ctx()), 1);
    ASSERT_TRUE(WaitFor([&] { return again->Status() == "Ready"; }, 15s)) << again->Status();
    EXPECT_EQ(server_->requests(), 1);
    std::string log = Log();
    size_t first = log.find("Checking the engine");
    EXPECT_NE(first, std::string::npos) << "the old engine was hashed";
    EXPECT_EQ(log.find("Checking the engine", first + 1), std::string::npos) << "the new one was sealed at install";
}

TEST_F(DownloadTest, ContextsWithMultipleShareOneDownload)
{
    EngineServer::Reply reply = Engine();
    reply.holdat = 1000;
    Serve(reply);
    RecordingContext *a = NewContext();
    RecordingContext *b = NewContext();
    for (RecordingContext *rec : {a, b}) {
        Plug_SetInteger(rec->ctx(), Plug_FindProp(rec->ctx(), "multiple"), 1);
        ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    }
    ASSERT_TRUE(WaitFor([&] { return a->Status().rfind("Download pending. At", 0) == 0; }, 60s));
    server_->Release();
    ASSERT_TRUE(WaitFor([&] { return a->Status() == "Ready" && b->Status() == "Ready"; }, 60s));
    EXPECT_EQ(server_->requests(), 1);
}

}  // namespace

namespace {

// Unloading the plug-in stops an engine download that outlived every page:
// its worker would otherwise run on in code that is gone.
TEST_F(DownloadTest, CloseEngineDownloadStopsAWorkerThatOutlivedThePages)
{
    RecordingContext *rec = StartHeldDownload();
    rec->Destroy();
    ASSERT_NE(Sys_AtomicLoad(&enginedownloadactive), nullptr) << "the download outlives the page";
    Plug_CloseEngineDownload();
    EXPECT_EQ(Sys_AtomicLoad(&enginedownloadactive), nullptr);
    server_->Release();
    // TearDown finds no thread or descriptor of it left.
}

}  // namespace

// ---- The engine over https:// and through proxies: nginx serving the
// reference engine with a certificate of a test CA, squid as the proxy, in a
// private network of the test's own (skipped when not root, or without the
// servers).

#include <cstring>
#include <functional>
#include <memory>

#include "fetch.h"
#include "tls_servers.h"

namespace {

struct SecureCase {
    const char *name;
    // The URL to set, given the servers.
    std::function<std::string(const kivtest::Nginx &, int squidport, int oddport)> url;
    const char *proxyvariable;  // set to the squid, or null
    bool squidwantscredentials;
    const char *oddserver;      // an s_server with this certificate ("expired"), or null
    const char *shown;          // the text when the run ended, "Ready" for a start
};

std::string SecurePath(const kivtest::Nginx &n)
{
    return "https://127.0.0.1:" + std::to_string(n.tlsport()) + "/kivarena.gl64";
}

const SecureCase secure_cases[] = {
    {"Https", [](const kivtest::Nginx &n, int, int) { return SecurePath(n); }, nullptr, false, nullptr, "Ready"},
    {"PlainRedirectedToHttps",
     [](const kivtest::Nginx &n, int, int) { return "http://127.0.0.1:" + std::to_string(n.plainport()) + "/kivarena.gl64"; },
     nullptr, false, nullptr, "Ready"},
    {"HttpsThroughSquid", [](const kivtest::Nginx &n, int, int) { return SecurePath(n); }, "https_proxy", false, nullptr,
     "Ready"},
    {"ExpiredCertificate", [](const kivtest::Nginx &, int, int odd) { return "https://127.0.0.1:" + std::to_string(odd) + "/"; },
     nullptr, false, "expired",
     "Engine download refused: the engine's server could not be verified, and nothing was run."},
    {"ProxyWantsCredentials", [](const kivtest::Nginx &n, int, int) { return SecurePath(n); }, "https_proxy", true,
     nullptr, "Engine download failed: the proxy refused it or could not be reached. Check the proxy settings."},
};

class SecureDownloadTest : public DownloadTest, public ::testing::WithParamInterface<SecureCase> {
protected:
    void SetUp() override
    {
        // Before anything starts: the servers and the core's threads are
        // then in the private network.
        if (!kivtest::EnterPrivateNetwork())
            GTEST_SKIP() << "needs root for a private network";
        for (const char *program : {"nginx", "squid", "openssl"})
            if (!kivtest::HaveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        DownloadTest::SetUp();
        kivtest::ClearProxyEnvironment();
        ASSERT_TRUE(pki_.ok()) << pki_.error();
        setenv("SSL_CERT_FILE", pki_.ca().c_str(), 1);
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        unsetenv("SSL_CERT_FILE");
        kivtest::ClearProxyEnvironment();
        DownloadTest::TearDown();
    }
    kivtest::TestPki pki_;
    kivtest::TempDir root_;
};

TEST_P(SecureDownloadTest, FirstStartOverTlsAndProxies)
{
    const SecureCase &c = GetParam();
    kivtest::WriteFile(root_.file("kivarena.gl64"), engine_);
    kivtest::Nginx nginx(pki_.good(), root_.path());
    ASSERT_TRUE(nginx.ok()) << nginx.log();
    std::unique_ptr<kivtest::Squid> squid;
    if (c.proxyvariable) {
        squid = c.squidwantscredentials ? std::make_unique<kivtest::Squid>("kiv", "s3cret")
                                        : std::make_unique<kivtest::Squid>();
        ASSERT_TRUE(squid->ok());
        setenv(c.proxyvariable, ("http://127.0.0.1:" + std::to_string(squid->port())).c_str(), 1);
    }
    std::unique_ptr<kivtest::OpensslServer> odd;
    if (c.oddserver) {
        odd = std::make_unique<kivtest::OpensslServer>(pki_.expired());
        ASSERT_TRUE(odd->ok());
    }
    url_ = c.url(nginx, squid ? squid->port() : 0, odd ? odd->port() : 0);
    plug_engineurl = url_.c_str();

    RecordingContext *rec = NewContext();
    ASSERT_EQ(Plug_StartContext(rec->ctx()), 1);
    if (!strcmp(c.shown, "Ready")) {
        ASSERT_TRUE(WaitFor([&] { return rec->Status() == "Ready"; }, 60s)) << rec->Status() << "\n" << Log();
        Plug_CloseRetiredDownload();  // the install follows the start
        EXPECT_EQ(ReadFile(home_.installed()), engine_);
        return;
    }
    ASSERT_TRUE(WaitFor([&] { return !rec->Running() && rec->Status() == c.shown; }, 60s))
        << rec->Status() << "\n" << Log();
    EXPECT_EQ(access(home_.installed().c_str(), F_OK), -1);
    EXPECT_FALSE(EngineStarted());
}

INSTANTIATE_TEST_SUITE_P(Cases, SecureDownloadTest, ::testing::ValuesIn(secure_cases),
                         [](const ::testing::TestParamInfo<SecureCase> &info) { return info.param.name; });

}  // namespace
