// Why the splash downloads have a keeper of their own. The "splash" setter
// runs with the context's lock held (the scriptable object holds it around
// the whole property access, and the property write takes it again).
// Closing the running download means waiting for its worker (DL_Close), and
// a worker that has just finished is inside LoadSplashImage, waiting for
// that same lock to install its picture: closing it from the setter would
// wait for ever. So the setter only hands the new value over, and the keeper,
// holding no lock, closes the old download (its worker finishes, picture and
// all) before it drops the picture and starts the new download. As the old
// download is always closed before the new one starts, a late picture of an
// old value never replaces one of the new. A burst of values costs one
// replacement: the keeper fetches the last value it was handed.
//
// The keeper's handover fields are guarded by splashcond's own lock, a leaf
// (the setter takes it under the context lock, nothing under it); splashdl
// is the keeper's, read elsewhere only after it has been joined.
#include "plugin/plug_splash.h"

#include <cstdlib>

#include "http/download.h"
#include "http/vfs_stream.h"
#include "plugin/plug_proxyanswer.h"
#include "plugin/plug_run.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// Closes the keeper's download, drops the picture and starts the download
// of url (nothing for a value that is not an http:// URL, which DL_Create
// refuses). No lock is held on entry.
void Plug_SplashReplace(pluginctx_t *ctx, const char *url)
{
    download_t *old = Sys_AtomicLoad(&ctx->splashdl);
    Sys_AtomicStore(&ctx->splashdl, static_cast<download_t *>(nullptr));
    DL_Close(old);

    // The picture of the old value goes, also when the new one never comes.
    Plug_SplashInstall(ctx, nullptr, 0, 0);
    Plug_Notify(ctx);

    download_t *dl = url[0] ? DL_Create(url, PLUG_SPLASH_MAX_BYTES) : nullptr;
    if (!dl)
        return;
    Plug_ApplyProxyAnswer(ctx, PLUG_URL_SPLASH, dl);  // the browser's, asked as the value was set
    dl->user = ctx;
    dl->picturewanted = 1;  // decoded where it is fetched, when that is the fetch helper
    if (!DL_CreateThread(dl, VFSPIPE_Open(), LoadSplashImage)) {
        Con_Printf("Unable to start the splash download\n");
        DL_Close(dl);
        return;
    }
    Sys_AtomicStore(&ctx->splashdl, dl);
}

int Plug_SplashKeeper(void *arg)
{
    auto *ctx = static_cast<pluginctx_t *>(arg);
    char url[PLUG_TEXT_SIZE];
    unsigned int done = 0;
    Sys_LockConditional(ctx->splashcond);
    for (;;) {
        while (!ctx->splashquit && ctx->splashwish == done)
            Sys_ConditionWait(ctx->splashcond);
        if (ctx->splashquit)
            break;
        done = ctx->splashwish;
        Q_strncpyz(url, ctx->splashnext, sizeof(url));
        Sys_UnlockConditional(ctx->splashcond);
        Plug_SplashReplace(ctx, url);
        Sys_LockConditional(ctx->splashcond);
    }
    Sys_UnlockConditional(ctx->splashcond);
    DL_Close(Sys_AtomicLoad(&ctx->splashdl));
    Sys_AtomicStore(&ctx->splashdl, static_cast<download_t *>(nullptr));
    return 0;
}

}  // namespace

void Plug_SplashWanted(pluginctx_t *ctx)
{
    if (!ctx->splashkeeper) {
        // Download workers write the picture while the front end reads it:
        // both take the context's lock, which otherwise comes only with the
        // first start. It is made here, on the browser's thread, before any
        // worker exists; a property write that took no lock releases none.
        if (!ctx->mutex)
            ctx->mutex = Sys_CreateRecursiveMutex(SYS_LOCK_CONTEXT);
        if (!ctx->splashcond)
            ctx->splashcond = Sys_CreateConditional(SYS_LOCK_SPLASH);
        if (!ctx->mutex || !ctx->splashcond)
            return;
        ctx->splashkeeper = Sys_CreateThread("splash", Plug_SplashKeeper, ctx, 0, 0);
        if (!ctx->splashkeeper) {
            Con_Printf("Unable to start the splash keeper\n");
            return;
        }
    }
    Sys_LockConditional(ctx->splashcond);
    Q_strncpyz(ctx->splashnext, ctx->splashurl, sizeof(ctx->splashnext));
    ctx->splashwish++;
    Sys_ConditionSignal(ctx->splashcond);
    Sys_UnlockConditional(ctx->splashcond);
}

void Plug_SplashClose(pluginctx_t *ctx)
{
    if (ctx->splashkeeper) {
        Sys_LockConditional(ctx->splashcond);
        ctx->splashquit = 1;
        Sys_ConditionSignal(ctx->splashcond);
        Sys_UnlockConditional(ctx->splashcond);
        Sys_WaitOnThread(ctx->splashkeeper);
        ctx->splashkeeper = nullptr;
    }
    if (ctx->splashcond) {
        Sys_DestroyConditional(ctx->splashcond);
        ctx->splashcond = nullptr;
    }
}
