// Why the splash download is replaced in two steps. The "splash" setter runs
// with the context's lock held (the scriptable object holds it around the
// whole property access, and Plug_SetString takes it again). Closing the
// running download means waiting for its worker (DL_Close), and a worker
// that has just finished is inside LoadSplashImage, waiting for that same
// lock to install its picture: closing it from the setter would wait
// forever. So the setter only sets the download aside; the thread that set
// it, as it lets go of its last hold of the lock, closes it with no lock
// held (the worker finishes, picture and all), then drops whatever picture
// is there and starts the download of the new value. The old download is
// always closed before the new one starts, so a late picture of the old
// value can never replace one of the new.
#include "plugin/plug_splash.h"

#include <cstdlib>

#include "http/download.h"
#include "http/vfs_stream.h"
#include "image/img_splash.h"
#include "plugin/plug_run.h"
#include "sys/con_log.h"
#include "sys/sys_threads.h"

void Plug_SplashReplace(pluginctx_t *ctx)
{
    // Only the thread holding the lock sets a download aside, and it closes
    // it as it lets go: there is never one waiting already.
    if (ctx->splashdl && !ctx->splashold) {
        ctx->splashold = ctx->splashdl;
        ctx->splashdl = nullptr;
    }
    ctx->splashdue = 1;
}

int Plug_SplashDue(const pluginctx_t *ctx)
{
    return ctx->splashdue || ctx->splashold;
}

void Plug_SplashUpdate(pluginctx_t *ctx)
{
    download_t *old = ctx->splashold;
    int start = ctx->splashdue;
    ctx->splashold = nullptr;
    ctx->splashdue = 0;
    Sys_UnlockMutex(ctx->mutex);

    if (old)
        DL_Close(old);
    if (!start)
        return;

    Plug_LockPlugin(ctx, 1);
    // The picture of the old value goes, also when the new one never comes.
    free(ctx->splashdata);
    ctx->splashdata = nullptr;
    ctx->splashwidth = 0;
    ctx->splashheight = 0;
    if (!ctx->splashdl && ctx->splashurl[0]) {
        // DL_Create takes http:// URLs only and refuses anything else.
        download_t *dl = DL_Create(ctx->splashurl);
        if (dl) {
            dl->user = ctx;
            if (DL_CreateThread(dl, VFSPIPE_Open(), LoadSplashImage)) {
                ctx->splashdl = dl;
            } else {
                Con_Printf("Unable to start the splash download\n");
                DL_Close(dl);
            }
        }
    }
    Plug_LockPlugin(ctx, 0);
    Plug_Notify(ctx);
}

void Plug_SplashClose(pluginctx_t *ctx)
{
    DL_Close(ctx->splashold);
    DL_Close(ctx->splashdl);
    ctx->splashold = nullptr;
    ctx->splashdl = nullptr;
}
