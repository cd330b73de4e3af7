// Drawing in an instance's window while no engine draws there: a plain
// background, the splash picture scaled to fit, the status texts and the
// engine download's progress bar. Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "npapi/np_front.h"
#include "npapi/np_view.h"
#include "npapi/np_xwindow.h"

// The placeholder's colours, 0xRRGGBB.
#define NPKIV_COLOUR_BACKGROUND 0x1d2026u
#define NPKIV_COLOUR_BAND 0x0c0d10u
#define NPKIV_COLOUR_TEXT 0xf0f0f0u
#define NPKIV_COLOUR_BARFRAME 0x8a8f98u
#define NPKIV_COLOUR_BARFILL 0x3d8fe0u

// The largest window side drawn in; the browser decides the size.
#define NPKIV_MAX_PAINT_SIDE 8192

typedef struct npkivpaint_s {
    GC gc;
    XFontStruct *font;  // null: no text
    int fonttried;
    Pixmap pixmap;  // the picture is put together here, then copied
    int pixmapwidth, pixmapheight;
    npkivview_t view;  // the last snapshot
    int sawengine;     // an engine ran in this run: its status is stale once it ends
} npkivpaint_t;

// At the window hook-up: what drawing in the window needs, with the
// window's visual and depth (the display's defaults where the browser gives
// none). 0 when memory runs out.
int NPKIV_HookPaint(npkivinstance_t *inst, Display *display, const NPSetWindowCallbackStruct *wsinfo);
// Frees what drawing held.
void NPKIV_UnhookPaint(npkivinstance_t *inst);

// A colour as a pixel of a true-colour visual with the given channel masks,
// and a pixel back as a colour, 0xRRGGBB.
unsigned long NPKIV_PackPixel(uint32_t rgb, unsigned long redmask, unsigned long greenmask, unsigned long bluemask);
uint32_t NPKIV_UnpackPixel(unsigned long pixel, unsigned long redmask, unsigned long greenmask, unsigned long bluemask);
