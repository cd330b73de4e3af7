// The download phase of a run: while the engine is being fetched, the
// context thread shows the download's progress in the status text.
//
// Each look at the engine download (a poll) yields one step, decided under
// globalmutex from the record and what the run saw before; the loop acts on
// it and then waits on enginecond for at most plug_downloadpoll seconds. A
// stop and the end of the download signal that condition, so the engine is
// started the moment its download is verified and a stopped run ends at
// once, while the transfer's progress text is still rewritten once a second.
#include <cstdint>

#include "http/download.h"
#include "plugin/plug_install.h"
#include "plugin/plug_release.h"
#include "plugin/plug_run.h"
#include "plugin/plug_runevents.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

double plug_downloadpoll = 1.0;
unsigned int plug_downloadpolls;

namespace {

const char plug_noengine[] = "Unable to determine engine to run. Plugin is not correctly installed.";
// A build without a digest never downloads: the user is told what to do
// rather than sent to their network.
const char plug_nochecksum[] =
    "This plug-in was built without an engine checksum, so it cannot install the engine. Install the engine by hand "
    "or use a package built with one.";
const char plug_downloadfailed[] = "Engine download failed. Try later, or fix internet connection.";
// A body that reached us whole but is not the engine this plug-in was built
// for: the network is not to blame, and nothing of it ran.
const char plug_notexpected[] = "Engine download refused: it was not the expected engine, and it was not run.";

// The installed engine is a release below the minimum its publisher still
// allows: it is not run, and the user is told why the start waits.
const char plug_securitytext[] = "The game engine is being updated for security. At %u of %u.";

// A download that failed for a reason other than the network says so: the
// user can do something about each, and retrying will not help.
struct plugfailrow_t {
    int failkind;
    const char *text;
};

const plugfailrow_t plug_failrows[] = {
    {DLF_CERTIFICATE, "Engine download refused: the engine's server could not be verified, and nothing was run."},
    {DLF_TLSPROTOCOL, "Engine download refused: the engine's server offers no secure connection (TLS 1.2 or newer), "
                      "and nothing was run."},
    {DLF_TLSLIBRARY, "Engine download failed: secure downloads need the TLS library libssl3, which is not installed."},
    {DLF_PROXY, "Engine download failed: the proxy refused it or could not be reached. Check the proxy settings."},
    {DLF_INSECURE, "Engine download refused: the engine's server redirected to an insecure address, and nothing was run."},
};

// The text for a failed download's kind, or null for a network failure.
const char *Plug_FailureText(download_t *dl)
{
    int kind = Sys_AtomicLoad(&dl->failkind);
    for (const plugfailrow_t &row : plug_failrows)
        if (row.failkind == kind)
            return row.text;
    return nullptr;
}

// What each download state shows, for a first install and for an update of
// an engine that is not the expected one. A repeating row is rewritten and
// notified on every poll (the transfer's progress); the others only when the
// state changes. A body refused for its digest has a text of its own.
struct plugdlrow_t {
    int state;
    const char *text;
    const char *updatetext;
    bool repeat;
};

const plugdlrow_t plug_dlrows[] = {
    {DLS_PENDING, "Download pending.", "Engine update pending.", false},
    {DLS_RESOLVING, "Download pending. Resolving hostname.", "Engine update pending. Resolving hostname.", false},
    {DLS_REQUESTING, "Download pending. Reqeusting file.", "Engine update pending. Requesting file.", false},
    {DLS_RECEIVING, "Download pending. At %u of %u.", "Engine update pending. At %u of %u.", true},
    {DLS_COMPLETE, "Download completed!", "Engine update completed!", false},
    {DLS_FAILED, plug_downloadfailed, "Engine update failed. Try later, or fix internet connection.", false},
};

enum plugstep_t {
    STEP_COLLECTED,  // no record: this or another run collected the finished download
    STEP_RETRIED,    // the record this run waited on failed and was replaced by a retry
    STEP_SETTLING,   // ended, but the completion step is still at the file
    STEP_UNCHANGED,  // nothing new to show
    STEP_SHOW,       // a text to show
};

struct plugpoll_t {
    plugstep_t step;
    int state;
    char text[PLUG_TEXT_SIZE];
};

// What a run remembers between polls.
struct plugwatch_t {
    int laststate = -1;  // so that the first poll shows a text
    bool seen = false;
    unsigned int generation = 0;
};

const plugdlrow_t *Plug_DownloadRow(int state)
{
    for (const plugdlrow_t &row : plug_dlrows)
        if (row.state == state)
            return &row;
    return nullptr;
}

bool Plug_DownloadEnded(int state)
{
    return state == DLS_COMPLETE || state == DLS_FAILED;
}

// The step for a record this run may still wait on.
plugstep_t Plug_StepFor(download_t *dl, int state, const plugdlrow_t *row, const plugwatch_t &watch)
{
    if (Plug_DownloadEnded(state) && !Plug_DownloadSettled(dl))
        return STEP_SETTLING;
    if (!row || (state == watch.laststate && !row->repeat))
        return STEP_UNCHANGED;
    return STEP_SHOW;
}

// One look at the engine download, under globalmutex. A completed record is
// collected (taken out of enginedownloadactive) and handed back to be
// closed once the lock is released, as closing joins its worker.
plugpoll_t Plug_PollDownload(plugwatch_t *watch, download_t **collected)
{
    plugpoll_t poll = {};
    __atomic_fetch_add(&plug_downloadpolls, 1u, __ATOMIC_SEQ_CST);
    Sys_LockMutex(globalmutex);
    download_t *dl = enginedownloadactive;
    if (!dl) {
        poll.step = STEP_COLLECTED;
    } else if (watch->seen && watch->generation != enginedownloadgeneration) {
        poll.step = STEP_RETRIED;
    } else {
        watch->seen = true;
        watch->generation = enginedownloadgeneration;
        poll.state = Sys_AtomicLoad(&dl->status);
        const plugdlrow_t *row = Plug_DownloadRow(poll.state);
        poll.step = Plug_StepFor(dl, poll.state, row, *watch);
        if (poll.step == STEP_SHOW) {
            watch->laststate = poll.state;
            if (poll.state == DLS_FAILED && Plug_EngineRefused(dl))
                Q_strncpyz(poll.text, plug_notexpected, sizeof(poll.text));
            else if (poll.state == DLS_FAILED && Plug_FailureText(dl))
                Q_strncpyz(poll.text, Plug_FailureText(dl), sizeof(poll.text));
            else if (engineupdating == 2 && poll.state != DLS_COMPLETE && poll.state != DLS_FAILED)
                Q_snprintfz(poll.text, sizeof(poll.text), plug_securitytext,
                            static_cast<unsigned int>(Sys_AtomicLoad(&dl->completed)),
                            static_cast<unsigned int>(Sys_AtomicLoad(&dl->totalsize)));
            else
                Q_snprintfz(poll.text, sizeof(poll.text), engineupdating ? row->updatetext : row->text,
                            static_cast<unsigned int>(Sys_AtomicLoad(&dl->completed)),
                            static_cast<unsigned int>(Sys_AtomicLoad(&dl->totalsize)));
        }
        if (poll.step == STEP_SHOW && poll.state == DLS_COMPLETE) {
            Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
            *collected = dl;
        }
    }
    Sys_UnlockMutex(globalmutex);
    return poll;
}

// The run gives up: shows why (nothing for a stop) and clears running.
int Plug_GiveUp(pluginctx_t *ctx, const char *text)
{
    if (text)
        Plug_SetStatus(ctx, text);
    Sys_AtomicStore(&ctx->running, 0);
    if (text)
        Plug_Notify(ctx);
    return 0;
}

// The download gave an engine: it is created at once.
int Plug_CreateAfterDownload(pluginctx_t *ctx)
{
    ctx->releaseseen = Plug_ReleaseUpdatesReady();  // the update this run waited for is the one it runs
    if (Plug_CreatePluginProcess(ctx))
        return 1;
    return Plug_GiveUp(ctx, nullptr);
}

}  // namespace

int Plug_WaitForEngineDownload(pluginctx_t *ctx)
{
    // With releases and no allowed engine, the release description decides
    // what is downloaded: the run waits for it first.
    if (!Sys_AtomicLoad(&enginedownloadactive) && Plug_ReleaseMode() &&
        Plug_EngineLookupFailure() == PLUG_END_NONE && !Plug_WaitForRelease(ctx))
        return 0;
    if (!Sys_AtomicLoad(&enginedownloadactive)) {
        ctx->runfailure = Plug_EngineLookupFailure();
        Plug_SetStatus(ctx, ctx->runfailure == PLUG_END_NOCHECKSUM ? plug_nochecksum : plug_noengine);
        Plug_Notify(ctx);
        return Plug_GiveUp(ctx, nullptr);
    }
    plugwatch_t watch;
    for (;;) {
        if (Plug_StopAsked(ctx))
            return Plug_GiveUp(ctx, nullptr);
        unsigned int settled = Plug_EngineSettleCount();
        download_t *collected = nullptr;
        plugpoll_t poll = Plug_PollDownload(&watch, &collected);
        Plug_CloseCollected(collected);
        if (poll.step == STEP_COLLECTED)
            return Plug_CreateAfterDownload(ctx);
        if (poll.step == STEP_RETRIED)
            return Plug_GiveUp(ctx, plug_downloadfailed);
        if (poll.step == STEP_SHOW && poll.state == DLS_FAILED)
            return Plug_GiveUp(ctx, poll.text);  // the record stays for the next start, which retries
        if (poll.step == STEP_SHOW) {
            Plug_SetStatus(ctx, poll.text);
            Plug_Notify(ctx);
        }
        if (poll.step == STEP_SHOW && poll.state == DLS_COMPLETE)
            return Plug_CreateAfterDownload(ctx);
        Plug_AwaitEngineDownload(ctx, settled, plug_downloadpoll);
    }
}
