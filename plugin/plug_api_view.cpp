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
    static_cast<plugapiview_t &>(core) = *view;
    Plug_ReadViewAt(ctx, windowwidth, windowheight, now, &core);
    *view = core;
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
