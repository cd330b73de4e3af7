// Pixel conversions shared by the Targa paths: stored blue-green-red(-alpha)
// or 16-bit values to RGBA words, and the grey values of the grey forms.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/img_bytes.h"
#include "image/img_targa.h"

// A 16-bit value holds blue in bits 0-4, green in 5-9, red in 10-14; each
// 5-bit field becomes an 8-bit component with its low three bits clear.
inline void TGA_Split16(const unsigned char *src, unsigned *r, unsigned *g, unsigned *b)
{
    unsigned v = IMG_ReadU16(src);
    *b = (v & 31) << 3;
    *g = ((v >> 5) & 31) << 3;
    *r = ((v >> 10) & 31) << 3;
}

inline uint32_t TGA_PixelToRGBA(const unsigned char *src, int bytes)
{
    if (bytes == 2) {
        unsigned r, g, b;
        TGA_Split16(src, &r, &g, &b);
        return IMG_PackRGBA(r, g, b, 255);
    }
    return IMG_PackRGBA(src[2], src[1], src[0], bytes == 4 ? src[3] : 255);
}

// Grey value of a colour repeated by a run packet (and of every colour but
// the raw ones below): BT.601 luma, summed in this order and truncated.
inline unsigned char TGA_RunGrey(unsigned r, unsigned g, unsigned b)
{
    return static_cast<unsigned char>((g * 0.587 + r * 0.299) + b * 0.114);
}

// Grey value of a pixel stored as such, uncompressed or in a raw packet. The
// 16-bit kind sums its terms in another order, which can differ in the last
// bit after truncation.
inline unsigned char TGA_RawGrey(const unsigned char *src, int bytes)
{
    if (bytes == 2) {
        unsigned r, g, b;
        TGA_Split16(src, &r, &g, &b);
        return static_cast<unsigned char>((r * 0.299 + b * 0.114) + g * 0.587);
    }
    return TGA_RunGrey(src[2], src[1], src[0]);
}

// Converts count stored pixels of 2, 3 or 4 bytes into RGBA words or grey
// bytes (outbytes 4 or 1).
inline void TGA_ConvertPixels(const unsigned char *src, int count, int bytes, unsigned char *dst,
                              int outbytes)
{
    if (outbytes == 1) {
        for (int i = 0; i < count; i++, src += bytes)
            dst[i] = TGA_RawGrey(src, bytes);
        return;
    }
    uint32_t *out = reinterpret_cast<uint32_t *>(dst);
    if (bytes == 3) {
        for (int i = 0; i < count; i++, src += 3)
            out[i] = IMG_PackRGBA(src[2], src[1], src[0], 255);
    } else if (bytes == 4) {
        for (int i = 0; i < count; i++, src += 4)
            out[i] = IMG_PackRGBA(src[2], src[1], src[0], src[3]);
    } else {
        for (int i = 0; i < count; i++, src += 2)
            out[i] = TGA_PixelToRGBA(src, 2);
    }
}

// Output row of stored row k: bit 5 of the descriptor says the first stored
// row is the top one; otherwise the file is stored bottom row first.
inline int TGA_OutputRow(const tgaheader_t *header, int k)
{
    return (header->descriptor & 0x20) ? k : header->height - 1 - k;
}

// Bytes a colour map occupies in the file: entries of cmapbits rounded up to
// whole bytes; nothing when the header says there is no map.
inline int64_t TGA_ColourMapBytes(const tgaheader_t *header)
{
    if (header->cmaptype != 1)
        return 0;
    return static_cast<int64_t>(header->cmapcount) * ((header->cmapbits + 7) / 8);
}

unsigned char *TGA_ReadTrueColour(const unsigned char *in, int length, const tgaheader_t *header,
                                  int *hasalpha, int form);
unsigned char *TGA_ReadRunLength(const unsigned char *in, int length, const tgaheader_t *header,
                                 int *hasalpha, int form);
