// Targa header validation, dispatch by image type, and the uncompressed
// true-colour kind.
#include "image/img_targa.h"

#include "image/img_limits.h"
#include "image/targa_pixels.h"
#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace {

constexpr int TGA_HEADER_SIZE = 18;

bool TGA_KnownType(int type)
{
    // Types 32 and 33 count as known here so that they get past validation and reach the message
    // of their own in ReadTargaFile.
    switch (type) {
    case 1: case 2: case 3: case 9: case 10: case 11: case 32: case 33:
        return true;
    default:
        return false;
    }
}

}  // namespace

unsigned char *ReadTargaFile(const unsigned char *data, int length, int *width, int *height,
                             int *hasalpha, int form)
{
    // The fixed-offset reads below go up to byte 17, so a shorter file is refused before any of
    // them.
    if (!data || length < TGA_HEADER_SIZE)
        return nullptr;

    tgaheader_t header;
    header.idlength = data[0];
    header.cmaptype = data[1];
    header.imagetype = data[2];
    header.cmapfirst = static_cast<unsigned short>(IMG_ReadU16(data + 3));
    header.cmapcount = static_cast<unsigned short>(IMG_ReadU16(data + 5));
    header.cmapbits = data[7];
    header.xorigin = static_cast<unsigned short>(IMG_ReadU16(data + 8));
    header.yorigin = static_cast<unsigned short>(IMG_ReadU16(data + 10));
    unsigned w = IMG_ReadU16(data + 12);
    unsigned h = IMG_ReadU16(data + 14);
    header.pixelbits = data[16];
    header.descriptor = data[17];

    if (header.cmaptype > 1)
        return nullptr;
    if (header.pixelbits != 8 && header.pixelbits != 16 && header.pixelbits != 24 &&
        header.pixelbits != 32)
        return nullptr;
    if (!TGA_KnownType(header.imagetype))
        return nullptr;
    // The sides are checked while still unsigned, because the header keeps them as signed shorts:
    // 40000 would turn into -25536 there.
    if (!IMG_SidesAllowed(w, h))
        return nullptr;
    header.width = static_cast<short>(w);
    header.height = static_cast<short>(h);
    *width = header.width;
    *height = header.height;

    int type = header.imagetype;
    // Width and height are already stored by now, so a caller can see them change even when the
    // result is null.
    if (form == TGA_FORM_GREYONLY && type != 1 && type != 3)
        return nullptr;
    if (type == 32 || type == 33) {
        Con_Printf("TGA: Unsupported version\n");
        return nullptr;
    }

    // The identification field is skipped; a file that ends inside it has
    // no picture.
    int datastart = TGA_HEADER_SIZE + header.idlength;
    if (length < datastart)
        return nullptr;
    const unsigned char *pixels = data + datastart;
    int remaining = length - datastart;

    switch (type) {
    case 1:
    case 3:
        // The grey reader takes no hasalpha, so for types 1 and 3 the caller's value stays as it
        // was.
        return ReadGreyTargaFile(pixels, remaining, &header, form);
    case 9:
    case 10:
    case 11:
        return TGA_ReadRunLength(pixels, remaining, &header, hasalpha, form);
    // Only type 2 gets here; the other known types have been handled or refused above.
    default:
        return TGA_ReadTrueColour(pixels, remaining, &header, hasalpha, form);
    }
}

unsigned char *TGA_ReadTrueColour(const unsigned char *in, int length, const tgaheader_t *header,
                                  int *hasalpha, int form)
{
    // TGA_ConvertPixels treats any size but 3 and 4 as two bytes when it writes RGBA, so one-byte
    // pixels must not reach it.
    if (header->pixelbits == 8)
        return nullptr;
    int bytes = header->pixelbits / 8;
    int outbytes = form == TGA_FORM_RGBA ? 4 : 1;
    int w = header->width;
    int h = header->height;

    // A colour map in a true-colour file is not used, but the pixels start
    // after it.
    int64_t start = TGA_ColourMapBytes(header);
    int64_t rowbytes = static_cast<int64_t>(w) * bytes;
    // The sum is 64-bit and extra trailing bytes are accepted. With a 256-entry 24-bit map, a 100
    // x 50 picture of 24 bits needs 768 + 300 * 50 = 15768 bytes.
    if (start + rowbytes * h > length)
        return nullptr;

    int size = IMG_BlockSize(w, h, outbytes);
    auto *out = static_cast<unsigned char *>(BZ_Malloc(size));
    if (!out)
        return nullptr;
    // This reflects the stored pixel size, not the alpha values found, and is set for grey output
    // too.
    if (hasalpha)
        *hasalpha = bytes == 4;

    // k counts rows in file order. With descriptor bit 5 clear and h = 50, stored row 0 lands in
    // output row 49, so the result is top row first either way.
    for (int k = 0; k < h; k++) {
        const unsigned char *src = in + start + rowbytes * k;
        unsigned char *dst = out + static_cast<int64_t>(TGA_OutputRow(header, k)) * w * outbytes;
        TGA_ConvertPixels(src, w, bytes, dst, outbytes);
    }
    return out;
}
