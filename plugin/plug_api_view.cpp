// The view snapshot for the front end (plug_api.h): the core's snapshot with
// the splash's pixels copied into the caller's buffer, so that the caller
// keeps no hold on the core's scaled picture between calls. The core keeps
// the scaled picture for the next snapshot of the same size.
#include <cstring>

#include "plugin/plug_api.h"
#include "plugin/plug_view.h"
#include "sys/sys_threads.h"

void Plug_ApiReadViewAt(pluginctx_t *ctx, int windowwidth, int windowheight, double now, plugapiview_t *view,
                        uint32_t *pixels, size_t pixelcount)
{
    plugview_t core;
    memset(&core, 0, sizeof(core));
    core.running = view->running;
    core.engine = view->engine;
    core.download = view->download;
    core.completed = view->completed;
    core.totalsize = view->totalsize;
    core.rate = view->rate;
    core.splashplace = view->splashplace;
    core.sampletime = view->sampletime;
    core.samplecompleted = view->samplecompleted;
    Plug_ReadViewAt(ctx, windowwidth, windowheight, now, &core);

    view->running = core.running;
    view->engine = core.engine;
    view->download = core.download;
    view->completed = core.completed;
    view->totalsize = core.totalsize;
    view->rate = core.rate;
    memcpy(view->status, core.status, sizeof(view->status));
    memcpy(view->notice, core.notice, sizeof(view->notice));
    view->splashplace = core.splashplace;
    view->sampletime = core.sampletime;
    view->samplecompleted = core.samplecompleted;
    view->splash = nullptr;
    if (core.splash && pixels) {
        size_t count = static_cast<size_t>(core.splashplace.width) * static_cast<size_t>(core.splashplace.height);
        if (count <= pixelcount) {
            memcpy(pixels, core.splash, count * sizeof(uint32_t));
            view->splash = pixels;
        }
    }
    Plug_ReleaseView(&core);
}

void Plug_ApiReadView(pluginctx_t *ctx, int windowwidth, int windowheight, plugapiview_t *view, uint32_t *pixels,
                      size_t pixelcount)
{
    Plug_ApiReadViewAt(ctx, windowwidth, windowheight, Sys_DoubleTime(), view, pixels, pixelcount);
}
