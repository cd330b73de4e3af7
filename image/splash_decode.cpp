// The splash picture's decoding. The decoders give rows top first of red,
// green, blue, alpha; a context keeps rows bottom first of blue, green, red.
// The picture is turned round in the decoder's own block: a picture at the
// size limit is 64 MiB, and a second copy of it would double that.
#include "image/img_splash.h"

#include <cstdint>
#include <cstring>

#include "image/img_bytes.h"
#include "image/img_jpeg.h"
#include "image/img_png.h"
#include "sys/sys_mem.h"

namespace {

// Swaps red and blue in one row of count pixels.
void Splash_SwapRedBlue(unsigned char *row, int count)
{
    for (int x = 0; x < count; x++, row += 4) {
        unsigned char red = row[0];
        row[0] = row[2];
        row[2] = red;
    }
}

// Top-down RGBA to bottom-up BGR in place: rows are exchanged pairwise from
// the outside in, each with its red and blue swapped.
void Splash_TurnRound(unsigned char *pixels, int width, int height)
{
    const size_t stride = static_cast<size_t>(width) * 4;
    unsigned char line[4 * 256];
    for (int top = 0, bottom = height - 1; top <= bottom; top++, bottom--) {
        unsigned char *a = pixels + stride * static_cast<size_t>(top);
        unsigned char *b = pixels + stride * static_cast<size_t>(bottom);
        Splash_SwapRedBlue(a, width);
        if (a == b)
            break;
        Splash_SwapRedBlue(b, width);
        // Exchange the two rows through a small buffer, a piece at a time.
        for (size_t done = 0; done < stride; done += sizeof(line)) {
            size_t n = stride - done < sizeof(line) ? stride - done : sizeof(line);
            memcpy(line, a + done, n);
            memcpy(a + done, b + done, n);
            memcpy(b + done, line, n);
        }
    }
}

}  // namespace

unsigned char *IMG_DecodeSplash(const unsigned char *data, int length, const char *name, int *width, int *height)
{
    int w = 0, h = 0;
    unsigned char *pixels = ReadJPEGFile(data, length, &w, &h);
    if (!pixels)
        pixels = ReadPNGFile(data, length, &w, &h, name);
    // The decoders have checked the size; a block they could not have made
    // is not turned round.
    if (!pixels || w <= 0 || h <= 0 || IMG_BlockSize(w, h, 4) <= 0) {
        BZ_Free(pixels);
        return nullptr;
    }
    Splash_TurnRound(pixels, w, h);
    *width = w;
    *height = h;
    return pixels;  // BZ_Malloc blocks are plain heap blocks
}
