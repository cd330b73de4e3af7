// Pixels read back from an X server as 8-bit red, green, blue triples, and
// written out as a binary PPM. The host's snapshots and the tests'
// screenshots both go through these.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <vector>

namespace kivhost {

// The image's pixels, row by row, three bytes each, scaled from the visual's
// masks to 0-255 (a channel with an empty mask reads 0).
std::vector<unsigned char> Pixels_FromImage(XImage *image, const Visual *visual);

// Writes width x height triples as a binary PPM; false when the file cannot
// be written completely.
bool Pixels_WritePpm(const std::string &path, unsigned width, unsigned height,
                     const std::vector<unsigned char> &rgb);

} // namespace kivhost
