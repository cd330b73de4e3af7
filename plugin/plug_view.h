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

typedef struct {
    int running;   // a run is under way
    int engine;    // an engine process runs: it draws in the window
    int download;  // PLUG_VIEWDL_*: the engine download this run waits for
    int64_t completed;
    int64_t totalsize;  // 0 or less while the size is not known
    int64_t rate;       // bytes a second over the last second or more; 0 while not known
    char status[PLUG_TEXT_SIZE];
    // What the window says while no run is under way, whatever the runs
    // before showed: why this page's start was refused; empty when nothing.
    char notice[PLUG_TEXT_SIZE];
    // The splash fitted into the window: place, and place.width x
    // place.height pixels 0xRRGGBB, rows top first; null when there is none.
    plugrect_t splashplace;
    const uint32_t *splash;

    // The core's own: what the splash pixels belong to, and the last sample
    // of the download's progress that the rate is measured from.
    plugscaled_t *splashhold;
    double sampletime;
    int64_t samplecompleted;
} plugview_t;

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
