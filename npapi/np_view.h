// What the plug-in shows in an instance's window while no engine draws
// there: a snapshot of the context taken on the main thread, and where each
// part goes in a window of a given size.
#pragma once

#include <cstdint>

#include "npapi/np_scale.h"
#include "plugin/plug_context.h"

typedef struct {
    int engine;       // an engine process runs: it draws in the window
    int running;      // a run is under way
    int downloading;  // the engine download this run waits for is under way
    int64_t completed;
    int64_t totalsize;  // 0 or less while the size is not known
    char status[PLUG_TEXT_SIZE];
} npkivview_t;

// Fills the snapshot. The status is copied under the context's lock, where
// the context thread writes it; the download's figures are read under the
// core's global lock, which guards the download record, and only when that
// lock is free at once: the browser's thread never waits for it, and a busy
// lock leaves the figures of the previous snapshot.
void NPKIV_ReadView(pluginctx_t *ctx, npkivview_t *view);

// The splash scaled to fit the window (see NPKIV_FitSplash), read under the
// context's lock. pixels is a heap block of place.width x place.height
// 0xRRGGBB values the caller frees; null when there is no picture.
typedef struct {
    npkivrect_t place;
    uint32_t *pixels;
} npkivsplash_t;
void NPKIV_ReadSplash(pluginctx_t *ctx, int windowwidth, int windowheight, npkivsplash_t *splash);

// The text shown while the context is idle.
#define NPKIV_HINT_TEXT "Click to start"
#define NPKIV_MAX_LINES 4

// Text measurement: the width of a run of characters in pixels, and the
// font's height above and below the baseline. A font with no height
// stands for no font at all: no text is laid out.
typedef struct {
    int (*width)(void *font, const char *text, int length);
    void *font;
    int ascent;
    int descent;
} npkivfont_t;

typedef struct {
    npkivrect_t band;  // backdrop behind the text and the bar; empty when neither shows
    npkivrect_t bar;   // frame of the progress bar; empty when none
    npkivrect_t fill;  // the bar's filled part, inside the frame
    int lines;
    char line[NPKIV_MAX_LINES][PLUG_TEXT_SIZE];
    int linex[NPKIV_MAX_LINES];  // where each line's baseline starts
    int liney[NPKIV_MAX_LINES];
} npkivlayout_t;

// Lays the status texts and the progress bar out along the bottom of a
// window. Idle: the hint, after the text of a run that ended without an
// engine (showstatus); running: the status text, and while the engine
// downloads, a bar above it filled by completed / totalsize, or with a block
// that sweeps across by phasems while the size is unknown. Lines are wrapped
// at spaces to the window's width; what does not fit is dropped.
void NPKIV_LayOut(const npkivview_t *view, int showstatus, int width, int height, const npkivfont_t *font,
                  unsigned phasems, npkivlayout_t *out);

// Breaks text into lines no wider than maxwidth, at spaces where it can and
// inside a word longer than a line; returns the number of lines filled (at
// most maxlines; the rest of the text is dropped).
int NPKIV_WrapText(const char *text, int maxwidth, const npkivfont_t *font, char lines[][PLUG_TEXT_SIZE],
                   int maxlines);
