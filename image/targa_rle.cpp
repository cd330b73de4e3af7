// The run-length encoded Targa kinds: colour-mapped (9), true-colour (10)
// and greyscale (11). Packets may continue across rows; decoding stops as
// soon as the last row is full.
#include <cstring>

#include "image/img_targa.h"
#include "image/targa_pixels.h"
#include "sys/sys_mem.h"

namespace {

// The palette of the indexed kinds, held as the values the two result forms
// need: RGBA words, the grey of a run and the grey of a raw index.
struct tgapalette_t {
    uint32_t rgba[256];
    unsigned char rungrey[256];
    unsigned char rawgrey[256];
    int entries;  // indices at or above this are outside the map
};

void TGA_SetEntry(tgapalette_t *pal, int i, unsigned b, unsigned g, unsigned r, unsigned a)
{
    pal->rgba[i] = IMG_PackRGBA(r, g, b, a);
    pal->rungrey[i] = TGA_RunGrey(r, g, b);
    pal->rawgrey[i] = static_cast<unsigned char>((b + g + r) / 3);
}

// Where the next pixel goes: output rows run down from row 0 or up from the
// last row, by the descriptor.
struct tgacursor_t {
    unsigned char *out;
    int width;
    int outbytes;
    int row;
    int step;
    int rowsleft;
    int col;
    unsigned char *dst;  // start of the current output row
};

void TGA_StartRow(tgacursor_t *c)
{
    c->dst = c->out + static_cast<int64_t>(c->row) * c->width * c->outbytes;
    c->col = 0;
}

// Accounts for n pixels just written at the cursor. Returns true when they
// completed the picture.
bool TGA_Advance(tgacursor_t *c, int n)
{
    c->col += n;
    if (c->col < c->width)
        return false;
    if (--c->rowsleft == 0)
        return true;
    c->row += c->step;
    TGA_StartRow(c);
    return false;
}

void TGA_Fill(unsigned char *dst, int n, int outbytes, uint32_t rgba, unsigned char grey)
{
    if (outbytes == 1) {
        memset(dst, grey, static_cast<size_t>(n));
        return;
    }
    uint32_t *out = reinterpret_cast<uint32_t *>(dst);
    for (int i = 0; i < n; i++)
        out[i] = rgba;
}

// Raw indices into the palette; false at an index outside the map.
bool TGA_RawIndices(const unsigned char *src, int n, const tgapalette_t *pal, unsigned char *dst,
                    int outbytes)
{
    for (int i = 0; i < n; i++) {
        if (src[i] >= pal->entries)
            return false;
    }
    if (outbytes == 1) {
        for (int i = 0; i < n; i++)
            dst[i] = pal->rawgrey[src[i]];
    } else {
        uint32_t *out = reinterpret_cast<uint32_t *>(dst);
        for (int i = 0; i < n; i++)
            out[i] = pal->rgba[src[i]];
    }
    return true;
}

// Loads or skips the colour map at the start of the data. Returns the bytes
// it occupies, or -1 when the file cannot be decoded.
int64_t TGA_LoadColourMap(const unsigned char *in, int length, const tgaheader_t *header,
                          bool indexed, tgapalette_t *pal, int *hasalpha)
{
    if (header->cmaptype != 1)
        return 0;
    int count = header->cmapcount;
    if (header->cmapbits != 24 && header->cmapbits != 32) {
        // A map the palette cannot hold is of no use to the indexed kind;
        // the others only need to skip it.
        if (header->imagetype == 9)
            return -1;
        int64_t skip = TGA_ColourMapBytes(header);
        return skip <= length ? skip : -1;
    }
    int bytes = header->cmapbits / 8;
    if (count > 256 || static_cast<int64_t>(count) * bytes > length)
        return -1;
    for (int i = 0; i < count; i++) {
        const unsigned char *e = in + i * bytes;
        TGA_SetEntry(pal, i, e[0], e[1], e[2], bytes == 4 ? e[3] : 255);
    }
    if (bytes == 4 && hasalpha)
        *hasalpha = 1;
    if (indexed)
        pal->entries = count;
    return static_cast<int64_t>(count) * bytes;
}

}  // namespace

unsigned char *TGA_ReadRunLength(const unsigned char *in, int length, const tgaheader_t *header,
                                 int *hasalpha, int form)
{
    int type = header->imagetype;
    bool indexed = type == 9 || type == 11;
    tgapalette_t pal;
    pal.entries = 256;
    if (indexed) {
        if (header->pixelbits != 8)
            return nullptr;
        for (int i = 0; i < 256; i++)
            TGA_SetEntry(&pal, i, i, i, i, 255);
    } else {
        if (header->pixelbits == 8)
            return nullptr;
        if (hasalpha)
            *hasalpha = header->pixelbits == 32;
    }
    int64_t pos = TGA_LoadColourMap(in, length, header, indexed, &pal, hasalpha);
    if (pos < 0)
        return nullptr;

    int w = header->width;
    int h = header->height;
    int bytes = header->pixelbits / 8;
    int outbytes = form == TGA_FORM_RGBA ? 4 : 1;
    int64_t npixels = static_cast<int64_t>(w) * h;
    // Every packet covers at most 128 pixels and costs its header byte and
    // at least one pixel value, so a file shorter than that is cut short
    // whatever it holds; refusing it here keeps the allocation in proportion
    // to the data.
    int64_t minbytes = (npixels + 127) / 128 * (1 + bytes);
    if (length - pos < minbytes)
        return nullptr;

    auto *out = static_cast<unsigned char *>(BZ_Malloc(IMG_BlockSize(w, h, outbytes)));
    if (!out || npixels == 0)
        return out;

    tgacursor_t c;
    c.out = out;
    c.width = w;
    c.outbytes = outbytes;
    bool topfirst = (header->descriptor & 0x20) != 0;
    c.row = topfirst ? 0 : h - 1;
    c.step = topfirst ? 1 : -1;
    c.rowsleft = h;
    TGA_StartRow(&c);

    const unsigned char *p = in + pos;
    const unsigned char *end = in + length;
    for (;;) {
        if (p >= end)
            break;
        int packet = *p++;
        int count = (packet & 0x7f) + 1;
        if (packet & 0x80) {
            // A run: one value, read once, repeated count times.
            if (end - p < bytes)
                break;
            uint32_t rgba;
            unsigned char grey;
            if (indexed) {
                if (*p >= pal.entries)
                    break;
                rgba = pal.rgba[*p];
                grey = pal.rungrey[*p];
            } else {
                rgba = TGA_PixelToRGBA(p, bytes);
                grey = TGA_RunGrey(rgba & 0xff, (rgba >> 8) & 0xff, (rgba >> 16) & 0xff);
            }
            p += bytes;
            while (count > 0) {
                int n = count < w - c.col ? count : w - c.col;
                TGA_Fill(c.dst + c.col * outbytes, n, outbytes, rgba, grey);
                count -= n;
                if (TGA_Advance(&c, n))
                    return out;
            }
        } else {
            // Raw values; only those the picture still needs are read.
            while (count > 0) {
                int n = count < w - c.col ? count : w - c.col;
                if (end - p < static_cast<int64_t>(n) * bytes)
                    goto corrupt;
                unsigned char *dst = c.dst + c.col * outbytes;
                if (indexed) {
                    if (!TGA_RawIndices(p, n, &pal, dst, outbytes))
                        goto corrupt;
                } else {
                    TGA_ConvertPixels(p, n, bytes, dst, outbytes);
                }
                p += static_cast<int64_t>(n) * bytes;
                count -= n;
                if (TGA_Advance(&c, n))
                    return out;
            }
        }
    }
corrupt:
    BZ_Free(out);
    return nullptr;
}
