// The refused pages: a page whose start the single-instance rule turned away
// says why ("Another page is running the game. ...") until the run that holds
// the place ends, and then says it no more.
//
// Policy. The refused contexts wait in a list under globalmutex, each once,
// marked by refusednotice, which the view reads. The run that frees the place
// takes the list under globalmutex (clearing the marks) and tells each front
// end with no lock held, as every status change is told. The tell reaches
// contexts other than the teller's own, which their destruction could free
// meanwhile: a context being destroyed leaves the list under globalmutex and
// then waits, with no lock held, until no teller is at work on a list taken
// before. A tell only marks an instance for a repaint, so that wait is short;
// the count of tellers is guarded by refusalcond's own lock, a leaf.
#include "plugin/plug_refusal.h"

#include "plugin/plug_run.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

pluginctx_t *refusedlist;  // under globalmutex, linked by nextrefused
condvar_t *refusalcond;    // made under globalmutex at the first refusal
unsigned int refusaltellers;

void Plug_Unlink(pluginctx_t *ctx)
{
    if (!Sys_AtomicLoad(&ctx->refusednotice))
        return;
    for (pluginctx_t **link = &refusedlist; *link; link = &(*link)->nextrefused) {
        if (*link == ctx) {
            *link = ctx->nextrefused;
            break;
        }
    }
    ctx->nextrefused = nullptr;
    Sys_AtomicStore(&ctx->refusednotice, 0u);
}

}  // namespace

void Plug_NoteRefusal(pluginctx_t *ctx)
{
    Sys_LockMutex(globalmutex);
    pluginctx_t *holder = Sys_AtomicLoad(&activecontext);
    if (!refusalcond)
        refusalcond = Sys_CreateConditional(SYS_LOCK_REFUSAL);
    // The front end, told on another context's thread, may take this
    // context's lock: it is made here, before the context is listed, so that
    // its making is ordered before any tell (a first start makes it too).
    if (!ctx->mutex)
        ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
    // The page's own run holding the place is no other page's: a click on
    // it stops it.
    if (holder && holder != ctx && refusalcond && ctx->mutex && !Sys_AtomicLoad(&ctx->refusednotice)) {
        ctx->nextrefused = refusedlist;
        refusedlist = ctx;
        Sys_AtomicStore(&ctx->refusednotice, 1u);
    }
    Sys_UnlockMutex(globalmutex);
}

int Plug_ShowsRefusal(const pluginctx_t *ctx)
{
    return Sys_AtomicLoad(&ctx->refusednotice) != 0;
}

std::vector<pluginctx_t *> Plug_TakeRefused(void)
{
    std::vector<pluginctx_t *> taken;
    if (!refusedlist)
        return taken;
    for (pluginctx_t *ctx = refusedlist; ctx; ctx = ctx->nextrefused)
        taken.push_back(ctx);
    for (pluginctx_t *ctx : taken) {
        ctx->nextrefused = nullptr;
        Sys_AtomicStore(&ctx->refusednotice, 0u);
    }
    refusedlist = nullptr;
    Sys_LockConditional(refusalcond);
    refusaltellers++;
    Sys_UnlockConditional(refusalcond);
    return taken;
}

void Plug_TellRefused(const std::vector<pluginctx_t *> &taken)
{
    if (taken.empty())
        return;
    for (pluginctx_t *ctx : taken)
        Plug_Notify(ctx);
    Sys_LockConditional(refusalcond);
    refusaltellers--;
    Sys_ConditionBroadcast(refusalcond);
    Sys_UnlockConditional(refusalcond);
}

void Plug_ForgetRefusal(pluginctx_t *ctx)
{
    Plug_Unlink(ctx);
}

void Plug_LeaveRefusals(pluginctx_t *ctx)
{
    if (!globalmutex)
        return;
    Sys_LockMutex(globalmutex);
    Plug_Unlink(ctx);
    condvar_t *cond = refusalcond;
    Sys_UnlockMutex(globalmutex);
    if (!cond)
        return;
    Sys_LockConditional(cond);
    while (refusaltellers)
        Sys_ConditionWait(cond);
    Sys_UnlockConditional(cond);
}
