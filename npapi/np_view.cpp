// Reading what the window is to show from a context that the context thread
// and the download workers change meanwhile.
#include <cstdlib>
#include <cstring>

#include "http/download.h"
#include "npapi/np_view.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

// Takes the two locks one after the other, not nested. When globalmutex is busy the download
// figures of the previous read stay, so the view passed in must already hold valid ones, zeros at
// first.
void NPKIV_ReadView(pluginctx_t *ctx, npkivview_t *view)
{
    Plug_LockPlugin(ctx, 1);
    view->running = Sys_AtomicLoad(&ctx->running) != 0;
    view->engine = Sys_AtomicLoad(&ctx->pipetoengine) != 0;
    Q_strncpyz(view->status, ctx->statusmessage, sizeof(view->status));
    Plug_LockPlugin(ctx, 0);

    if (!view->running || view->engine) {
        view->downloading = 0;
        return;
    }
    if (!globalmutex || !Sys_TryLockMutex(globalmutex))
        return;  // busy: the last figures stand
    // The record is used only while globalmutex is held. No record counts as a failed download,
    // and both sizes then read 0.
    download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
    int state = dl ? Sys_AtomicLoad(&dl->status) : DLS_FAILED;
    view->downloading = dl && state != DLS_FAILED && state != DLS_COMPLETE;
    view->completed = view->downloading ? Sys_AtomicLoad(&dl->completed) : 0;
    view->totalsize = view->downloading ? Sys_AtomicLoad(&dl->totalsize) : 0;
    Sys_UnlockMutex(globalmutex);
}

// Scales under the context's lock, because the source picture belongs to the context. The caller
// receives a malloc'd block; null pixels with an empty place mean no splash, whether the context
// has none, the fit is empty, or memory or scaling failed.
void NPKIV_ReadSplash(pluginctx_t *ctx, int windowwidth, int windowheight, npkivsplash_t *splash)
{
    splash->pixels = nullptr;
    splash->place = {0, 0, 0, 0};
    Plug_LockPlugin(ctx, 1);
    if (ctx->splashdata) {
        npkivrect_t place = NPKIV_FitSplash(ctx->splashwidth, ctx->splashheight, windowwidth, windowheight);
        size_t count = static_cast<size_t>(place.width) * static_cast<size_t>(place.height);
        auto *pixels = count ? static_cast<uint32_t *>(malloc(count * sizeof(uint32_t))) : nullptr;
        if (pixels &&
            NPKIV_ScaleSplash(ctx->splashdata, ctx->splashwidth, ctx->splashheight, pixels, place.width, place.height)) {
            splash->place = place;
            splash->pixels = pixels;
        } else {
            free(pixels);
        }
    }
    Plug_LockPlugin(ctx, 0);
}
