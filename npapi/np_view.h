// What the plug-in shows in an instance's window while no engine draws
// there: the core's snapshot of the context (plugin/plug_api.h), and where
// each part goes in a window of a given size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/plug_api.h"

typedef plugapiview_t npkivview_t;
typedef plugrect_t npkivrect_t;

// The text shown while the context is idle.
#define NPKIV_HINT_TEXT "Click to start"
#define NPKIV_MAX_LINES 6
#define NPKIV_MAX_TEXTS 3

// What the window says for a snapshot, as up to max texts from the most
// important down (each is wrapped into lines on its own). Running: the
// engine download's phase, or its progress as "Downloading the game engine:
// 45%" and "12.3 of 27.1 MB, 1.2 MB/s"; otherwise the status text, in other
// words where plain ones read better. Idle: the core's notice when it has
// one (a refused start), after a run that ended without an engine
// (showstatus) what went wrong and what to do about it, and the hint. Returns the number of texts.
int NPKIV_DescribeView(const npkivview_t *view, int showstatus, char texts[][PLUG_TEXT_SIZE], int max);

// A byte count as people read it, in the unit that suits scale: "27.1 MB",
// "350 kB" or "512 bytes".
void NPKIV_FormatBytes(int64_t bytes, int64_t scale, char *out, size_t size);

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

// Lays the texts of NPKIV_DescribeView and the progress bar out along the
// bottom of a window: while the engine downloads, a bar above the texts
// filled by completed / totalsize, or with a block that sweeps across by
// phasems while the size is unknown. Lines are wrapped at spaces to the
// window's width; what does not fit is dropped (the first lines stay), so
// no line is ever cut or drawn over another.
void NPKIV_LayOut(const npkivview_t *view, int showstatus, int width, int height, const npkivfont_t *font,
                  unsigned phasems, npkivlayout_t *out);

// Breaks text into lines no wider than maxwidth, at spaces where it can and
// inside a word longer than a line; returns the number of lines filled (at
// most maxlines; the rest of the text is dropped).
int NPKIV_WrapText(const char *text, int maxwidth, const npkivfont_t *font, char lines[][PLUG_TEXT_SIZE],
                   int maxlines);
