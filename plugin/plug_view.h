// What a front end shows in a context's window while no engine draws there,
// as one snapshot: the run's state, the status text, the engine download's
// progress and the splash picture scaled for the window. A front end needs
// nothing else from the core to draw the placeholder.
#pragma once

#include <cstdint>

#include "plugin/plug_context.h"
#include "plugin/plug_splash_scale.h"

// A scaled picture shared by the context's cache and the snapshots that
// show it; released by the last of them.
typedef struct plugscaled_s {
    unsigned int refs;    // atomic
    unsigned int serial;  // the splashserial of the picture it was made from
    int windowwidth, windowheight;
    plugrect_t place;
    uint32_t *pixels;  // place.width x place.height 0xRRGGBB values, rows top first
} plugscaled_t;

// The snapshot as the front end gets it (plug_api.h), with what the core
// keeps beside it: the hold on the scaled picture its splash points into.
struct plugview_t : plugapiview_t {
    plugscaled_t *splashhold;
};

// Fills the snapshot for a window of the given size, on the browser's
// thread. view holds the previous snapshot of the same window (zeroed before
// the first): the download's figures are read under the core's global lock
// only when that lock is free at once, so the browser's thread never waits
// for it and a busy lock leaves the previous figures. The splash is scaled
// once per picture and window size, outside the context's lock, and kept in
// the context for the next snapshot; Plug_ReleaseView lets go of it.
void Plug_ReadView(pluginctx_t *ctx, int windowwidth, int windowheight, plugview_t *view);
// The same at a given time in seconds (Sys_DoubleTime's clock), which the
// download rate is measured by.
void Plug_ReadViewAt(pluginctx_t *ctx, int windowwidth, int windowheight, double now, plugview_t *view);
// Drops the snapshot's hold on its splash (splash becomes null); the other
// figures stay for the next Plug_ReadView.
void Plug_ReleaseView(plugview_t *view);

// Drops one reference to a scaled picture (null is allowed).
void Plug_ScaledRelease(plugscaled_t *scaled);
