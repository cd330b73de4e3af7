// The placeholder's snapshot of a context. Called on the browser's thread,
// which must never wait long: the context's lock is held only to copy a few
// fields, the core's global lock is only tried, and the splash is scaled
// outside every lock.
//
// Scaling reads the context's picture without its lock, so the picture must
// stay while it is read: the view names it in splashreading, and whoever
// replaces it meanwhile (Plug_SplashInstall) leaves it in splashretired
// instead of releasing it; the view releases it when done. The scaled result
// is installed under the lock only when the picture is still the one it was
// made from. Only one view scales at a time; another one at the same moment
// shows no picture this once.
#include "plugin/plug_view.h"

#include <cstdlib>
#include <cstring>

#include "http/download.h"
#include "plugin/plug_refusal.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// The rate is measured over at least this long, so that a burst between
// two close repaints does not show as the speed.
constexpr double kRateInterval = 1.0;

plugscaled_t *View_Hold(plugscaled_t *scaled)
{
    __atomic_add_fetch(&scaled->refs, 1, __ATOMIC_RELAXED);
    return scaled;
}

int View_Phase(int state)
{
    switch (state) {
    case DLS_PENDING:
        return PLUG_VIEWDL_PENDING;
    case DLS_RESOLVING:
        return PLUG_VIEWDL_RESOLVING;
    case DLS_REQUESTING:
        return PLUG_VIEWDL_REQUESTING;
    case DLS_RECEIVING:
        return PLUG_VIEWDL_RECEIVING;
    default:
        return PLUG_VIEWDL_NONE;
    }
}

// The engine download's figures; leaves them as they were when the global
// lock is busy.
void View_ReadDownload(plugview_t *view)
{
    if (!globalmutex || !Sys_TryLockMutex(globalmutex))
        return;
    download_t *dl = Sys_AtomicLoad(&enginedownloadactive);
    view->download = dl ? View_Phase(Sys_AtomicLoad(&dl->status)) : PLUG_VIEWDL_NONE;
    bool on = view->download != PLUG_VIEWDL_NONE;
    view->completed = on ? Sys_AtomicLoad(&dl->completed) : 0;
    view->totalsize = on ? Sys_AtomicLoad(&dl->totalsize) : 0;
    Sys_UnlockMutex(globalmutex);
}

void View_MeasureRate(plugview_t *view, double now)
{
    if (view->download != PLUG_VIEWDL_RECEIVING) {
        view->rate = 0;
        view->sampletime = 0;
        return;
    }
    if (view->sampletime <= 0 || view->completed < view->samplecompleted || now < view->sampletime) {
        // The first look at this transfer (or a new one): start measuring.
        view->rate = 0;
        view->sampletime = now;
        view->samplecompleted = view->completed;
        return;
    }
    double elapsed = now - view->sampletime;
    if (elapsed < kRateInterval)
        return;
    view->rate = static_cast<int64_t>(static_cast<double>(view->completed - view->samplecompleted) / elapsed);
    view->sampletime = now;
    view->samplecompleted = view->completed;
}

plugscaled_t *View_Scale(const unsigned char *picture, int width, int height, unsigned int serial, int windowwidth,
                         int windowheight)
{
    plugrect_t place = Plug_FitSplash(width, height, windowwidth, windowheight);
    size_t count = static_cast<size_t>(place.width) * static_cast<size_t>(place.height);
    if (!count)
        return nullptr;
    auto *scaled = static_cast<plugscaled_t *>(malloc(sizeof(plugscaled_t)));
    auto *pixels = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
    if (!scaled || !pixels ||
        !Plug_ScaleSplash(picture, width, height, pixels, place.width, place.height)) {
        free(scaled);
        free(pixels);
        return nullptr;
    }
    *scaled = {1, serial, windowwidth, windowheight, place, pixels};
    return scaled;
}

// The context's picture scaled for the window, held for the caller; null
// when there is none.
plugscaled_t *View_Splash(pluginctx_t *ctx, int windowwidth, int windowheight)
{
    Plug_LockPlugin(ctx, 1);
    plugscaled_t *cached = ctx->splashscaled;
    if (cached && cached->serial == ctx->splashserial && cached->windowwidth == windowwidth &&
        cached->windowheight == windowheight) {
        View_Hold(cached);
        Plug_LockPlugin(ctx, 0);
        return cached;
    }
    unsigned char *picture = ctx->splashdata;
    if (!picture || ctx->splashreading) {
        Plug_LockPlugin(ctx, 0);
        return nullptr;
    }
    int width = ctx->splashwidth, height = ctx->splashheight;
    unsigned int serial = ctx->splashserial;
    ctx->splashreading = picture;
    Plug_LockPlugin(ctx, 0);

    plugscaled_t *scaled = View_Scale(picture, width, height, serial, windowwidth, windowheight);

    Plug_LockPlugin(ctx, 1);
    ctx->splashreading = nullptr;
    unsigned char *retired = ctx->splashretired == picture ? picture : nullptr;
    if (retired)
        ctx->splashretired = nullptr;
    plugscaled_t *dropped = nullptr;
    if (scaled && serial == ctx->splashserial) {
        dropped = ctx->splashscaled;
        ctx->splashscaled = View_Hold(scaled);
    } else {
        // Made from a picture that has gone: the new one's notice brings
        // another snapshot.
        dropped = scaled;
        scaled = nullptr;
    }
    Plug_LockPlugin(ctx, 0);
    free(retired);
    Plug_ScaledRelease(dropped);
    return scaled;
}

}  // namespace

void Plug_ScaledRelease(plugscaled_t *scaled)
{
    if (scaled && __atomic_sub_fetch(&scaled->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        free(scaled->pixels);
        free(scaled);
    }
}

void Plug_ReadViewAt(pluginctx_t *ctx, int windowwidth, int windowheight, double now, plugview_t *view)
{
    Plug_ReleaseView(view);
    Plug_LockPlugin(ctx, 1);
    view->running = Sys_AtomicLoad(&ctx->running) != 0;
    view->engine = Sys_AtomicLoad(&ctx->pipetoengine) != 0;
    Q_strncpyz(view->status, ctx->statusmessage, sizeof(view->status));
    Plug_LockPlugin(ctx, 0);
    Q_strncpyz(view->notice, Plug_ShowsRefusal(ctx) ? PLUG_REFUSED_TEXT : "", sizeof(view->notice));

    if (!view->running || view->engine) {
        view->download = PLUG_VIEWDL_NONE;
        view->completed = 0;
        view->totalsize = 0;
    } else {
        View_ReadDownload(view);
    }
    View_MeasureRate(view, now);
    if (view->engine)
        return;  // the engine draws in the window: no picture needed

    plugscaled_t *scaled = View_Splash(ctx, windowwidth, windowheight);
    if (scaled) {
        view->splashhold = scaled;
        view->splash = scaled->pixels;
        view->splashplace = scaled->place;
    }
}

void Plug_ReadView(pluginctx_t *ctx, int windowwidth, int windowheight, plugview_t *view)
{
    Plug_ReadViewAt(ctx, windowwidth, windowheight, Sys_DoubleTime(), view);
}

void Plug_ReleaseView(plugview_t *view)
{
    Plug_ScaledRelease(view->splashhold);
    view->splashhold = nullptr;
    view->splash = nullptr;
    view->splashplace = {0, 0, 0, 0};
}
