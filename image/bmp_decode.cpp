// BMP: the 14-byte file header, an information header of at least 40 bytes,
// the palette after it, and rows stored bottom row first, each padded to a
// multiple of 4 bytes.
#include "image/img_bmp.h"

#include "image/img_bytes.h"
#include "sys/sys_mem.h"

namespace {

constexpr int BMP_FILEHEADER_SIZE = 14;
constexpr uint32_t BMP_INFOHEADER_SIZE = 40;

// Reads count palette entries (blue, green, red, reserved) as RGBA words.
// Returns false when the palette does not lie inside the data.
bool BMP_ReadPalette(const unsigned char *data, int length, int64_t offset, int count,
                     uint32_t *palette)
{
    if (offset + static_cast<int64_t>(count) * 4 > length)
        return false;
    for (int i = 0; i < count; i++) {
        const unsigned char *e = data + offset + i * 4;
        palette[i] = IMG_PackRGBA(e[2], e[1], e[0], 255);
    }
    return true;
}

// Decodes one stored row into RGBA words. Returns false at an index outside
// the palette.
bool BMP_DecodeRow(const unsigned char *src, int width, int bits, const uint32_t *palette,
                   int entries, uint32_t *dst)
{
    if (bits == 24) {
        for (int x = 0; x < width; x++, src += 3)
            dst[x] = IMG_PackRGBA(src[2], src[1], src[0], 255);
        return true;
    }
    if (bits == 8) {
        unsigned char bad = 0;
        for (int x = 0; x < width; x++) {
            unsigned i = src[x];
            bad |= i >= static_cast<unsigned>(entries);
            dst[x] = palette[i];
        }
        return !bad;
    }
    for (int x = 0; x < width; x += 2) {
        unsigned hi = src[x / 2] >> 4;
        unsigned lo = src[x / 2] & 15;
        if (hi >= static_cast<unsigned>(entries) || lo >= static_cast<unsigned>(entries))
            return false;
        dst[x] = palette[hi];
        dst[x + 1] = palette[lo];
    }
    return true;
}

}  // namespace

unsigned char *ReadBMPFile(const unsigned char *data, int length, int *width, int *height)
{
    if (!data || length < BMP_FILEHEADER_SIZE + static_cast<int>(BMP_INFOHEADER_SIZE))
        return nullptr;
    if (data[0] != 'B' || data[1] != 'M' || IMG_ReadU32(data + 30) != 0)
        return nullptr;
    int w = static_cast<int32_t>(IMG_ReadU32(data + 18));
    int h = static_cast<int32_t>(IMG_ReadU32(data + 22));
    *width = w;
    *height = h;

    uint32_t dataoffset = IMG_ReadU32(data + 10);
    uint32_t infosize = IMG_ReadU32(data + 14);
    int bits = IMG_ReadU16(data + 28);
    uint32_t colours = IMG_ReadU32(data + 46);
    // The older 12-byte header lays its fields out differently; the palette
    // follows whichever later header the file has.
    if (infosize < BMP_INFOHEADER_SIZE || infosize > static_cast<uint32_t>(length))
        return nullptr;
    int64_t paletteoffset = BMP_FILEHEADER_SIZE + static_cast<int64_t>(infosize);
    if (colours > 256)
        return nullptr;

    uint32_t palette[256] = {};
    int entries = 0;
    if (bits == 8 || bits == 4) {
        int defaultcount = bits == 8 ? 256 : 16;
        entries = colours ? static_cast<int>(colours) : defaultcount;
        if (bits == 4 && (w & 1))
            return nullptr;
        if (!BMP_ReadPalette(data, length, paletteoffset, entries, palette))
            return nullptr;
    } else if (bits != 24) {
        return nullptr;
    }

    // Negative sizes (top-down or mirrored files) are not decoded.
    if (w < 0 || h < 0)
        return nullptr;
    int64_t pixelbytes = bits == 24 ? static_cast<int64_t>(w) * 3
                                    : bits == 8 ? w : w / 2;
    int64_t stride = (pixelbytes + 3) & ~static_cast<int64_t>(3);
    // Every stored row must lie inside the data.
    if (dataoffset > static_cast<uint32_t>(length) ||
        (stride > 0 && h > (length - static_cast<int64_t>(dataoffset)) / stride))
        return nullptr;
    int size = IMG_BlockSize(w, h, 4);
    if (size < 0)
        return nullptr;
    auto *out = static_cast<unsigned char *>(BZ_Malloc(size));
    // An empty picture has nothing to decode (and a width of 0 must not
    // walk billions of empty rows).
    if (!out || size == 0)
        return out;

    uint32_t *pixels = reinterpret_cast<uint32_t *>(out);
    for (int k = 0; k < h; k++) {
        const unsigned char *src = data + dataoffset + stride * k;
        uint32_t *dst = pixels + static_cast<int64_t>(h - 1 - k) * w;
        if (!BMP_DecodeRow(src, w, bits, palette, entries, dst)) {
            BZ_Free(out);
            return nullptr;
        }
    }
    return out;
}
