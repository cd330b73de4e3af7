// The built-in bitmap font the placeholder's texts are drawn in.
#pragma once

#include <cstdint>

#include "npapi/np_paint.h"
#include "npapi/np_view.h"

// Every glyph is a cell of this size; the baseline lies ASCENT rows below
// the cell's top.
#define NPKIV_FONT_WIDTH 7
#define NPKIV_FONT_HEIGHT 13
#define NPKIV_FONT_ASCENT 11

// The font's measurement, for the layout.
const npkivfont_t *NPKIV_BuiltinFont(void);
// Draws a line of text with its baseline starting at (x, baseline), cut to
// the canvas.
void NPKIV_DrawText(npkivcanvas_t *canvas, int x, int baseline, const char *text, uint32_t colour);
