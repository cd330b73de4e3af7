// The uncompressed colour-mapped (type 1) and greyscale (type 3) Targa kinds:
// one byte per stored pixel, either an index into a map of blue-green-red
// entries or a grey value.
#include <cstring>

#include "image/img_targa.h"
#include "image/targa_pixels.h"
#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace {

// Decodes one stored row of map indices. Returns false at an index outside
// the map.
bool TGA_MapRow(const unsigned char *src, int count, const unsigned char *map, int entries,
                unsigned char *dst, int outbytes)
{
    if (outbytes == 1) {
        for (int i = 0; i < count; i++) {
            if (src[i] >= entries)
                return false;
            dst[i] = src[i];
        }
        return true;
    }
    uint32_t *out = reinterpret_cast<uint32_t *>(dst);
    for (int i = 0; i < count; i++) {
        if (src[i] >= entries)
            return false;
        const unsigned char *e = map + src[i] * 3;
        out[i] = IMG_PackRGBA(e[2], e[1], e[0], 255);
    }
    return true;
}

void TGA_GreyRow(const unsigned char *src, int count, unsigned char *dst, int outbytes)
{
    if (outbytes == 1) {
        memcpy(dst, src, static_cast<size_t>(count));
        return;
    }
    uint32_t *out = reinterpret_cast<uint32_t *>(dst);
    for (int i = 0; i < count; i++)
        out[i] = IMG_PackRGBA(src[i], src[i], src[i], 255);
}

}  // namespace

unsigned char *ReadGreyTargaFile(const unsigned char *pixels, int length, const tgaheader_t *header,
                                 int form)
{
    if (!pixels || !header || header->width < 0 || header->height < 0 || length < 0)
        return nullptr;
    int type = header->imagetype;
    if (type != 1 && type != 3) {
        Con_Printf("LoadGrayTGA: Only type 1 and 3 greyscale targa images are understood.\n");
        return nullptr;
    }

    int64_t start;
    const unsigned char *map = pixels;
    if (type == 1) {
        // Only one-byte indices into a map of at most 256 three-byte entries
        // that the file says is there.
        if (header->cmaptype != 1 || header->pixelbits != 8 || header->cmapbits != 24 ||
            header->cmapcount > 256) {
            Con_Printf("LoadGrayTGA: Strange palette type\n");
            return nullptr;
        }
        start = static_cast<int64_t>(header->cmapcount) * 3;
    } else {
        // One byte per grey pixel; a colour map in a greyscale file is
        // skipped.
        if (header->pixelbits != 8)
            return nullptr;
        start = TGA_ColourMapBytes(header);
    }

    int w = header->width;
    int h = header->height;
    if (start + static_cast<int64_t>(w) * h > length)
        return nullptr;
    int outbytes = form == TGA_FORM_RGBA ? 4 : 1;
    auto *out = static_cast<unsigned char *>(BZ_Malloc(IMG_BlockSize(w, h, outbytes)));
    if (!out)
        return nullptr;

    for (int k = 0; k < h; k++) {
        const unsigned char *src = pixels + start + static_cast<int64_t>(w) * k;
        unsigned char *dst = out + static_cast<int64_t>(TGA_OutputRow(header, k)) * w * outbytes;
        if (type == 3) {
            TGA_GreyRow(src, w, dst, outbytes);
        } else if (!TGA_MapRow(src, w, map, header->cmapcount, dst, outbytes)) {
            BZ_Free(out);
            return nullptr;
        }
    }
    return out;
}
