// Who hears that an engine update is ready.
//
// Policy: every page whose run shows an engine hears it, not only the one
// that holds the single place (pages that allow several engines each run
// one, and none of them is the active context). A run is listed for as long
// as its read loop lasts, so a listed context and its wake descriptor are
// alive; the worker that verified the update wakes each listed run, and the
// run's own thread shows the notice (plug_release.cpp).
//
// Locks: plug_noticelock (a leaf) guards the list; the only call under it is
// the wake, a write to a non-blocking eventfd that never waits.
#include "plugin/plug_releasenotice.h"


#include "plugin/plug_run.h"
#include "sys/sys_threads.h"

namespace {

sys_mutex_t plug_noticelock = SYS_MUTEX_INITIALIZER(SYS_LOCK_NOTICE);
pluginctx_t *plug_listeners;

}  // namespace

void Plug_ReleaseListen(pluginctx_t *ctx)
{
    Sys_LockMutex(&plug_noticelock);
    ctx->noticenext = plug_listeners;
    plug_listeners = ctx;
    Sys_UnlockMutex(&plug_noticelock);
}

void Plug_ReleaseUnlisten(pluginctx_t *ctx)
{
    Sys_LockMutex(&plug_noticelock);
    for (pluginctx_t **link = &plug_listeners; *link; link = &(*link)->noticenext) {
        if (*link == ctx) {
            *link = ctx->noticenext;
            break;
        }
    }
    ctx->noticenext = nullptr;
    Sys_UnlockMutex(&plug_noticelock);
}

void Plug_ReleaseWakeListeners(void)
{
    Sys_LockMutex(&plug_noticelock);
    for (pluginctx_t *ctx = plug_listeners; ctx; ctx = ctx->noticenext) {
        if (ctx->wakefd >= 0)
            Plug_WakeRun(ctx);
    }
    Sys_UnlockMutex(&plug_noticelock);
}
