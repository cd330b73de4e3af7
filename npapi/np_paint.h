// The placeholder as pixels: what an instance's window shows while no engine
// draws there (a plain background, the splash picture scaled to fit, the
// status texts and the engine download's progress bar), composed into a
// plain buffer by code that knows nothing of X. Each mode presents the
// buffer its own way (np_xpresent.h for the modes that draw with X).
// Everything here runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "npapi/np_view.h"
#include "plugin/plug_api.h"

// The placeholder's colours, 0xRRGGBB.
#define NPKIV_COLOUR_BACKGROUND 0x1d2026u
#define NPKIV_COLOUR_BAND 0x0c0d10u
#define NPKIV_COLOUR_TEXT 0xf0f0f0u
#define NPKIV_COLOUR_BARFRAME 0x8a8f98u
#define NPKIV_COLOUR_BARFILL 0x3d8fe0u

// The largest window side drawn in; the browser decides the size.
#define NPKIV_MAX_PAINT_SIDE 8192

// Pixels 0x00RRGGBB, width to a row, rows top first.
typedef struct {
    uint32_t *pixels;
    int width;
    int height;
} npkivcanvas_t;

// Composes the placeholder for a snapshot into the whole canvas. showstatus
// as NPKIV_DescribeView takes it; phasems moves the block of a download
// whose size is not known.
void NPKIV_PaintPlaceholder(const npkivview_t *view, int showstatus, unsigned phasems, npkivcanvas_t *canvas);

// What an instance's painting keeps between repaints; zeroed before the
// first.
typedef struct {
    npkivview_t view;      // the last snapshot
    int sawengine;         // an engine ran in this run: its status is stale once it ends
    npkivcanvas_t canvas;  // the last frame
    uint32_t *splash;      // the splash's pixels as the core copied them, for the snapshot
    size_t splashcount;    // the values splash has room for: a window's worth
} npkivpainter_t;

// Takes a snapshot of the context for a window of the given size and
// composes the frame to show in it. Null when there is nothing to show: an
// engine draws in the window (unless under: the engine draws in a window of
// its own above this one, and the placeholder goes on under it), the size
// is out of range, or memory runs out.
const npkivcanvas_t *NPKIV_PaintFrame(npkivpainter_t *p, pluginctx_t *ctx, int width, int height, int under);
// Frees what the painter holds; it may be used again.
void NPKIV_PainterFree(npkivpainter_t *p);
