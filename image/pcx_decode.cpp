// PCX: a 128-byte header, run-length encoded rows of palette indices, and a
// 256-entry palette in the last 768 bytes.
#include "image/img_pcx.h"

#include <cstring>

#include "image/img_bytes.h"
#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace {

constexpr int PCX_HEADER_SIZE = 128;
constexpr int PCX_PALETTE_SIZE = 768;
constexpr unsigned PCX_MAX_SIZE = 1023;

// Manufacturer 10 and version 5, then run-length encoding and 8 bits per pixel.
bool PCX_CheckSignature(const unsigned char *data)
{
    return IMG_ReadU16(data) == 0x050A && IMG_ReadU16(data + 2) == 0x0801;
}

// The picture's size from its rectangle, in 16-bit arithmetic as the format
// stores it: an inverted rectangle wraps to a large size and is refused.
void PCX_Size(const unsigned char *data, unsigned *width, unsigned *height)
{
    *width = (IMG_ReadU16(data + 8) + 1 - IMG_ReadU16(data + 4)) & 0xffff;
    *height = (IMG_ReadU16(data + 10) + 1 - IMG_ReadU16(data + 6)) & 0xffff;
}

enum pcxresult_t { PCX_OK, PCX_CORRUPT };

// Decodes rows of width values from the encoded bytes at *p (never reading at
// or past end), handing each row to emit. A byte with both top bits set
// starts a run of its low six bits' count; any other byte is one value.
// Runs never cross a row end.
template <typename Emit>
pcxresult_t PCX_DecodeRows(const unsigned char **p, const unsigned char *end, int width, int rows,
                           Emit emit)
{
    const unsigned char *in = *p;
    for (int y = 0; y < rows; y++) {
        int x = 0;
        while (x < width) {
            if (in >= end)
                return PCX_CORRUPT;
            int c = *in++;
            if ((c & 0xC0) == 0xC0) {
                int n = c & 0x3F;
                if (x + n > width || in >= end)
                    return PCX_CORRUPT;
                emit(y, x, n, *in++, true);
                x += n;
            } else {
                emit(y, x, 1, c, false);
                x++;
            }
        }
    }
    *p = in;
    return PCX_OK;
}

}  // namespace

unsigned char *ReadPCXFile(const unsigned char *data, int length, int *width, int *height)
{
    // The palette must follow the header; a shorter file has neither.
    if (!data || length < PCX_HEADER_SIZE + PCX_PALETTE_SIZE)
        return nullptr;
    unsigned w, h;
    PCX_Size(data, &w, &h);
    if (!PCX_CheckSignature(data) || w > PCX_MAX_SIZE || h > PCX_MAX_SIZE)
        return nullptr;
    const unsigned char *palette = data + length - PCX_PALETTE_SIZE;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);

    auto *out = static_cast<unsigned char *>(BZ_Malloc(IMG_BlockSize(w, h, 4)));
    if (!out || h == 0)
        return out;

    uint32_t colours[256];
    for (int i = 0; i < 256; i++) {
        const unsigned char *e = palette + i * 3;
        colours[i] = IMG_PackRGBA(e[0], e[1], e[2], 255);
    }
    // A run of index 255 is transparent black; a single value is below 192
    // and so never 255.
    uint32_t runcolours[256];
    memcpy(runcolours, colours, sizeof(colours));
    runcolours[255] = 0;

    uint32_t *pixels = reinterpret_cast<uint32_t *>(out);
    const unsigned char *in = data + PCX_HEADER_SIZE;
    pcxresult_t r = PCX_DecodeRows(&in, palette, static_cast<int>(w), static_cast<int>(h),
                                   [&](int y, int x, int n, int v, bool run) {
                                       uint32_t *dst = pixels + static_cast<int64_t>(y) * w + x;
                                       uint32_t px = run ? runcolours[v] : colours[v];
                                       for (int i = 0; i < n; i++)
                                           dst[i] = px;
                                   });
    if (r != PCX_OK) {
        Con_Printf("corrupt pcx\n");
        BZ_Free(out);
        return nullptr;
    }
    return out;
}

unsigned char *ReadPCXData(const unsigned char *data, int length, int width, int height,
                           unsigned char *out)
{
    if (!data || length < PCX_HEADER_SIZE || !PCX_CheckSignature(data))
        return nullptr;
    unsigned w, h;
    PCX_Size(data, &w, &h);
    if (width < 0 || w != static_cast<unsigned>(width) || static_cast<int64_t>(h) < height) {
        Con_Printf("unsupported pcx size\n");
        return nullptr;
    }
    const unsigned char *in = data + PCX_HEADER_SIZE;
    pcxresult_t r = PCX_DecodeRows(&in, data + length, width, height,
                                   [&](int y, int x, int n, int v, bool) {
                                       memset(out + static_cast<int64_t>(y) * width + x, v,
                                              static_cast<size_t>(n));
                                   });
    if (r != PCX_OK) {
        Con_Printf("corrupt pcx\n");
        return nullptr;
    }
    return out;
}

unsigned char *ReadPCXPalette(const unsigned char *data, int length, unsigned char *out)
{
    if (!data || length < PCX_HEADER_SIZE + PCX_PALETTE_SIZE || !PCX_CheckSignature(data))
        return nullptr;
    // The stored xmax and ymax themselves are checked, not the size.
    if (IMG_ReadU16(data + 8) > PCX_MAX_SIZE || IMG_ReadU16(data + 10) > PCX_MAX_SIZE)
        return nullptr;
    memcpy(out, data + length - PCX_PALETTE_SIZE, PCX_PALETTE_SIZE);
    return out;
}
