// Starting, stopping and destroying contexts, and the context thread.
//
// A run's life: Plug_StartContext sets running (and activecontext for a
// single-instance context) under globalmutex and starts the thread
// "pluginctx". The thread creates the engine, or waits for the engine
// download first, reads the engine's output until it ends, closes the pipes
// and reaps the engine. Its run end then decides, under globalmutex, whether
// a start has meanwhile asked for another run: if so it begins that run
// itself, else it clears running and, as its very last act, sets
// threadended under runcond.
//
// No call waits for a thread while it holds a lock. A start (which may come
// from a script with the context lock held) never joins the thread of the
// run before: while that thread is still ending the start only records the
// new run, and once it has ended its handle goes to the new thread, which
// joins it (a join that returns at once) before its own run. Only a stop
// with wait joins, and it is made with no lock held.
//
// Shutdown policy. A stop sets stopping before it sends "quit force", and
// wakes the context thread through wakefd. The download phase waits on
// runcond between its polls and ends the run as soon as it sees a stop; no
// engine is created once a stop has been asked for. An engine gets
// PLUG_STOP_GRACE seconds from the stop to end the run, however the stop was
// made: the context thread arms that deadline itself when it first sees the
// stop (stopdeadline), goes on reading the engine's output until then, and
// once it has passed marks the run abandoned and terminates the engine
// (SIGTERM to its group, PLUG_TERM_GRACE seconds, SIGKILL) and reaps it. So
// a stop without wait (script, a click) never holds the browser's thread and
// still clears running within PLUG_STOP_GRACE + PLUG_TERM_GRACE seconds,
// freeing the single-instance place. A stop with wait also waits
// PLUG_STOP_GRACE seconds for the thread to end, then marks the run
// abandoned itself (which only cuts short a wait that began before the
// stop) and joins, so its caller is held for about
// PLUG_STOP_GRACE + PLUG_TERM_GRACE seconds, not a second grace on top.
#include "plugin/plug_run.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "plugin/plug_api_notify.h"
#include "plugin/plug_install.h"
#include "plugin/plug_refusal.h"
#include "plugin/plug_release.h"
#include "plugin/plug_releasenotice.h"
#include "plugin/plug_runevents.h"
#include "plugin/plug_settings.h"
#include "plugin/plug_splash.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

double plug_stopgrace = PLUG_STOP_GRACE;
double plug_termgrace = PLUG_TERM_GRACE;

namespace {

// Waits on runcond until the flag is set or the time is up; 1 when it is set.
int Plug_WaitRunFlag(pluginctx_t *ctx, unsigned int *flag, double seconds)
{
    double deadline = Sys_DoubleTime() + seconds;
    Sys_LockConditional(ctx->runcond);
    for (;;) {
        if (Sys_AtomicLoad(flag))
            break;
        double left = deadline - Sys_DoubleTime();
        if (left <= 0)
            break;
        Sys_ConditionTimedWait(ctx->runcond, left);
    }
    int set = Sys_AtomicLoad(flag) != 0;
    Sys_UnlockConditional(ctx->runcond);
    return set;
}

void Plug_SetRunFlag(pluginctx_t *ctx, unsigned int *flag, unsigned int value)
{
    Sys_LockConditional(ctx->runcond);
    Sys_AtomicStore(flag, value);
    Sys_ConditionBroadcast(ctx->runcond);
    Sys_UnlockConditional(ctx->runcond);
}

// The per-context lock (re-entrant: the scriptable object holds it while the
// property setters take it again), the stop handshake's condition and the
// read loop's wake-up, made once at the first start.
int Plug_CreateRunState(pluginctx_t *ctx)
{
    if (!ctx->mutex)
        ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    if (!ctx->runcond)
        ctx->runcond = Sys_CreateConditional(SYS_LOCK_RUN);
    if (ctx->wakefd < 0)
        ctx->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return ctx->mutex && ctx->runcond && ctx->wakefd >= 0;
}

}  // namespace

void Plug_SetStatus(pluginctx_t *ctx, const char *text)
{
    Plug_LockPlugin(ctx, 1);
    Q_strncpyz(ctx->statusmessage, text, sizeof(ctx->statusmessage));
    Plug_LockPlugin(ctx, 0);
}

void Plug_Notify(pluginctx_t *ctx)
{
    if (Plug_ApiDeferNotify(ctx))
        return;  // made once the API's access lets go of the context lock
    if (ctx->statuschanged)
        ctx->statuschanged(ctx->hostinstance);
}

int Plug_StopAsked(pluginctx_t *ctx)
{
    return Sys_AtomicLoad(&ctx->stopping) != PLUG_STOP_NONE;
}

int Plug_WaitForStop(pluginctx_t *ctx, double seconds)
{
    return Plug_WaitRunFlag(ctx, &ctx->stopping, seconds);
}

int Plug_StopGrace(pluginctx_t *ctx, double *left)
{
    unsigned int stop = Sys_AtomicLoad(&ctx->stopping);
    if (stop == PLUG_STOP_NONE)
        return 0;
    double now = Sys_DoubleTime();
    if (ctx->stopdeadline <= 0)
        ctx->stopdeadline = now + plug_stopgrace;
    *left = stop == PLUG_STOP_ABANDON || ctx->stopdeadline <= now ? 0.0 : ctx->stopdeadline - now;
    return 1;
}

void Plug_AbandonRun(pluginctx_t *ctx)
{
    Plug_SetRunFlag(ctx, &ctx->stopping, PLUG_STOP_ABANDON);
}

void Plug_WakeRun(pluginctx_t *ctx)
{
    uint64_t one = 1;
    ssize_t unused = write(ctx->wakefd, &one, sizeof(one));
    (void)unused;
}

void Plug_ClearWake(pluginctx_t *ctx)
{
    uint64_t count;
    while (read(ctx->wakefd, &count, sizeof(count)) > 0) {
    }
}

namespace {

// One run: the engine, after the download phase when it is missing, until it
// ends. running may be cleared before the end (a stopped or failed download
// phase shows it at once); what is left to do is decided by the run's own
// outcome, as a start may set running again meanwhile.
void Plug_RunOnce(pluginctx_t *ctx)
{
    ctx->stopdeadline = 0;  // armed when this run first sees a stop
    ctx->runfailure = PLUG_END_NONE;
    ctx->releaseseen = Plug_ReleaseUpdatesReady();  // only updates made ready from now on are told
    Plug_NoteRunStart(ctx);
    int engine = !Plug_StopAsked(ctx) && Plug_CreatePluginProcess(ctx);
    // A run that waits for the engine download holds back the install's
    // flushes until its engine has started (or it ends).
    int downloading = 0;
    if (!engine) {
        if (Plug_StopAsked(ctx)) {
            Sys_AtomicStore(&ctx->running, 0);
        } else {
            Plug_CountEngineWaiter(1);
            downloading = 1;
            engine = Plug_WaitForEngineDownload(ctx);
        }
    }

    // Engine phase entry.
    Plug_Notify(ctx);
    if (engine) {
        Plug_ReleaseFetch();  // the description, checked behind the running engine
        Plug_ReleaseListen(ctx);
        Plug_ReadEngineOutput(ctx, &downloading);
        Plug_ReleaseUnlisten(ctx);
    }
    if (downloading)
        Plug_CountEngineWaiter(-1);
    int endreason = Plug_RunEndReason(ctx, engine);
    Plug_EndEngineProcess(ctx);
    Plug_Notify(ctx);
    Plug_NoteRunEnd(ctx, endreason);
}

// The run end: 1 when a start asked for another run, which it has already
// claimed; else the run's claims are released and the thread is done.
int Plug_EndRun(pluginctx_t *ctx)
{
    std::vector<pluginctx_t *> waited;
    Sys_LockMutex(globalmutex);
    int again = ctx->restartwanted != 0;
    ctx->restartwanted = 0;
    if (!again) {
        if (Sys_AtomicLoad(&activecontext) == ctx) {
            Sys_AtomicStore(&activecontext, static_cast<pluginctx_t *>(nullptr));
            waited = Plug_TakeRefused();
        }
        Sys_AtomicStore(&ctx->running, 0);
        Plug_SetRunFlag(ctx, &ctx->threadended, 1);
    }
    Sys_UnlockMutex(globalmutex);
    // Touches only the pages that waited, never ctx, which may be freed now.
    Plug_TellRefused(waited);
    return again;
}

// What a start claims for its run, under globalmutex.
void Plug_ClaimRun(pluginctx_t *ctx)
{
    Sys_AtomicStore(&ctx->running, 1);
    if (!ctx->multiple)
        Sys_AtomicStore(&activecontext, ctx);
    Plug_ForgetRefusal(ctx);
    Sys_AtomicStore(&ctx->stopping, PLUG_STOP_NONE);
    Plug_ClearWake(ctx);  // what the stop of an ended run left
}

}  // namespace

int Plug_PluginThread(void *arg)
{
    auto *ctx = static_cast<pluginctx_t *>(arg);

    Sys_LockMutex(globalmutex);
    void *before = ctx->predecessor;
    ctx->predecessor = nullptr;
    Sys_UnlockMutex(globalmutex);
    if (before)
        Sys_WaitOnThread(before);  // it had set threadended: it is returning

    do {
        Plug_RunOnce(ctx);
    } while (Plug_EndRun(ctx));
    return 0;
}

int Plug_StartContext(pluginctx_t *ctx)
{
    if (Sys_AtomicLoad(&activecontext) && !ctx->multiple) {
        Plug_NoteRefusal(ctx);  // before the notice, so the window shows why
        Plug_NoteRunRefused(ctx);
        return 0;
    }

    Sys_LockMutex(globalmutex);
    if (Sys_AtomicLoad(&ctx->running)) {
        Sys_UnlockMutex(globalmutex);
        return 1;
    }
    if (!Plug_CreateRunState(ctx)) {
        Sys_UnlockMutex(globalmutex);
        Con_Printf("Unable to set up the context for a run\n");
        return 0;
    }

    Plug_ClaimRun(ctx);
    if (ctx->contextthread && !Sys_AtomicLoad(&ctx->threadended)) {
        // The thread of the run before is on its way out (running is clear):
        // its run end begins this run.
        ctx->restartwanted = 1;
        Sys_UnlockMutex(globalmutex);
        return 1;
    }

    // The thread of an earlier run that nobody has waited for has ended: the
    // new thread collects it.
    void *ended = ctx->contextthread;
    ctx->predecessor = ended;
    Sys_AtomicStore(&ctx->threadended, 0);
    ctx->contextthread = Sys_CreateThread("pluginctx", Plug_PluginThread, ctx, 0, 0);
    if (!ctx->contextthread) {
        // Nothing runs: put back what the start claimed.
        ctx->contextthread = ended;
        ctx->predecessor = nullptr;
        Sys_AtomicStore(&ctx->threadended, ended ? 1u : 0u);
        Sys_AtomicStore(&ctx->running, 0);
        std::vector<pluginctx_t *> waited;
        if (Sys_AtomicLoad(&activecontext) == ctx) {
            Sys_AtomicStore(&activecontext, static_cast<pluginctx_t *>(nullptr));
            waited = Plug_TakeRefused();
        }
        Sys_UnlockMutex(globalmutex);
        Plug_TellRefused(waited);
        Con_Printf("Unable to start the context thread\n");
        return 0;
    }
    Sys_UnlockMutex(globalmutex);
    return 1;
}

void Plug_StopContext(pluginctx_t *ctx, int wait)
{
    if (!ctx)
        ctx = Sys_AtomicLoad(&activecontext);
    if (!ctx)
        return;

    // Asked for under the context lock, which engine creation tests it under.
    // The wake-up makes the read loop arm the engine's grace now.
    Plug_LockPlugin(ctx, 1);
    if (ctx->runcond && !Plug_StopAsked(ctx)) {
        Plug_SetRunFlag(ctx, &ctx->stopping, PLUG_STOP_ASKED);
        Plug_WakeRun(ctx);
    }
    Plug_ExecuteCommand(ctx, "quit force\n");
    Plug_LockPlugin(ctx, 0);
    Plug_WakeEngineWaiters();

    if (!wait || !ctx->contextthread)
        return;
    // A run a start recorded for the ending thread is stopped with it.
    Sys_LockMutex(globalmutex);
    void *thread = ctx->contextthread;
    ctx->contextthread = nullptr;
    Sys_UnlockMutex(globalmutex);
    // The thread ends the run by itself within the graces; the abandon only
    // cuts short a wait for the engine that began before the stop (its
    // output had ended) or a thread that was slow to see the stop.
    if (!Plug_WaitRunFlag(ctx, &ctx->threadended, plug_stopgrace)) {
        Plug_AbandonRun(ctx);
        Plug_WakeRun(ctx);
    }
    Sys_WaitOnThread(thread);
}

void Plug_DestroyContext(pluginctx_t *ctx)
{
    for (pluginctx_t **link = &contextlist; *link; link = &(*link)->next) {
        if (*link == ctx) {
            *link = ctx->next;
            break;
        }
    }
    Plug_SplashClose(ctx);
    Plug_StopContext(ctx, 1);
    Plug_LeaveRefusals(ctx);
    if (ctx->mutex)
        Sys_DestroyMutex(ctx->mutex);
    if (ctx->runcond)
        Sys_DestroyConditional(ctx->runcond);
    if (ctx->wakefd >= 0)
        close(ctx->wakefd);
    free(ctx->game);
    free(ctx->manifesturl);
    free(ctx->curserver);
    Plug_SplashFree(ctx);
    Plug_FreeSettings(ctx);
    free(ctx);
}
