// Fitting the splash picture into the window: its place (aspect kept,
// centred) and its pixels scaled to that place.
#pragma once

#include <cstdint>

#include "plugin/plug_api.h"

// The largest rectangle of the picture's aspect that fits the window,
// centred in it; empty (0 by 0) when either size is not positive. A picture
// far wider or taller than the window keeps at least one pixel across.
plugrect_t Plug_FitSplash(int splashwidth, int splashheight, int windowwidth, int windowheight);

// Scales a splash buffer as the context holds it (rows bottom-up, 4 bytes a
// pixel: blue, green, red, unused) to width x height pixels of 0xRRGGBB,
// rows top-down. Every output pixel is the average of the source area it
// covers, weighted by how much of each source pixel lies inside, so a
// picture made smaller is smoothed and one made larger keeps its colours.
// Returns 0 (and writes nothing) when a size is not positive or a buffer is
// missing.
int Plug_ScaleSplash(const unsigned char *splash, int splashwidth, int splashheight, uint32_t *out, int width,
                      int height);
