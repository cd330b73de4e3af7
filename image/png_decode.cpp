// PNG decoding over the bound libpng: the encoded bytes are served straight
// from the caller's memory and the whole image is read in one call into a
// block allocated once, as tightly packed RGBA rows.
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "image/img_limits.h"
#include "image/img_png.h"
#include "image/png_bind.h"
#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace {

constexpr int PNG_SIGNATURE_SIZE = 8;

// The memory reader handed to libpng as its I/O pointer.
struct pngreader_t {
    const unsigned char *data;
    int readposition;
    int filelen;
};

// The error context handed to libpng as its error pointer.
struct pngerror_t {
    const char *name;
    jmp_buf jmpbuf;
};

// Everything one decode owns, kept in ReadPNGFile's frame so that the
// recovery path in PNG_Decode finds what was created before the error.
struct pngdecode_t {
    png_structp png;
    png_infop info;
    unsigned char *pixels;
    png_bytep *rows;
    pngreader_t reader;
    pngerror_t error;
};

void readpngdata(png_structp png, png_bytep destination, png_size_t count)
{
    auto *reader = static_cast<pngreader_t *>(qpng_get_io_ptr(png));
    if (count > static_cast<png_size_t>(reader->filelen - reader->readposition)) {
        qpng_error(png, "unexpected eof");
        return;
    }
    memcpy(destination, reader->data + reader->readposition, count);
    reader->readposition += static_cast<int>(count);
}

[[noreturn]] void png_onerror(png_structp png, png_const_charp message)
{
    auto *error = static_cast<pngerror_t *>(qpng_get_error_ptr(png));
    Con_Printf("libpng %s: %s\n", error->name ? error->name : "", message);
    longjmp(error->jmpbuf, 1);
}

void png_onwarning(png_structp png, png_const_charp /*message*/)
{
    (void)qpng_get_error_ptr(png);
}

uint32_t PNG_ReadBE32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// libpng reads most chunks into a buffer of their declared length before it
// finds that the data ends, and touches it: a few bytes that declare a 2 GB
// ancillary chunk would cost 2 GB. Such a file can only end in "unexpected
// eof", so it is answered so before libpng sees it. Image data is read
// piecewise and left to libpng. Returns 0 when every other chunk up to IEND
// lies inside the data; otherwise 1, or 2 when the chunk follows the image
// data (libpng would fail only after the header had been read).
int PNG_FindOverlongChunk(const unsigned char *data, int length)
{
    const uint32_t idat = 0x49444154, iend = 0x49454E44;
    bool seenimage = false;
    int64_t pos = PNG_SIGNATURE_SIZE;
    while (pos + 8 <= length) {
        uint32_t len = PNG_ReadBE32(data + pos);
        uint32_t type = PNG_ReadBE32(data + pos + 4);
        if (len > PNG_UINT_31_MAX)
            return 0;  // libpng refuses the length itself
        if (type == idat) {
            seenimage = true;
        } else if (pos + 12 + len > length) {
            return seenimage ? 2 : 1;
        }
        if (type == iend)
            return 0;
        pos += 12 + static_cast<int64_t>(len);
    }
    return 0;
}

void PNG_Release(pngdecode_t *d)
{
    if (d->png)
        qpng_destroy_read_struct(&d->png, d->info ? &d->info : nullptr, nullptr);
    d->png = nullptr;
    d->info = nullptr;
    BZ_Free(d->rows);
    BZ_Free(d->pixels);
    d->rows = nullptr;
    d->pixels = nullptr;
}

// Asks libpng for 8-bit RGBA whatever the colour type and depth.
void PNG_RequestRGBA(png_structp png, png_infop info, int bitdepth, int colortype)
{
    if (colortype == PNG_COLOR_TYPE_PALETTE) {
        qpng_set_palette_to_rgb(png);
        qpng_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    if (colortype == PNG_COLOR_TYPE_GRAY && bitdepth < 8)
        qpng_set_gray_1_2_4_to_8(png);
    if (qpng_get_valid(png, info, PNG_INFO_tRNS))
        qpng_set_tRNS_to_alpha(png);
    if (bitdepth >= 8) {
        if (colortype == PNG_COLOR_TYPE_RGB) {
            qpng_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        } else if (colortype == PNG_COLOR_TYPE_GRAY || colortype == PNG_COLOR_TYPE_GRAY_ALPHA) {
            qpng_set_gray_to_rgb(png);
            qpng_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        }
        if (bitdepth == 16)
            qpng_set_strip_16(png);
    }
    if (bitdepth < 8) {
        if (colortype == PNG_COLOR_TYPE_GRAY) {
            qpng_set_gray_to_rgb(png);
            qpng_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        }
        qpng_set_expand(png);
    }
}

// The decode proper. libpng reports fatal errors by jumping back to the
// recovery point here; this frame holds no object with a destructor.
unsigned char *PNG_Decode(pngdecode_t *d, const unsigned char *data, int length, int *width,
                          int *height)
{
    if (setjmp(d->error.jmpbuf)) {
        PNG_Release(d);
        return nullptr;
    }
    if (qpng_sig_cmp(data, 0, PNG_SIGNATURE_SIZE))
        return nullptr;
    int overlong = PNG_FindOverlongChunk(data, length);
    if (overlong == 1) {
        Con_Printf("libpng %s: unexpected eof\n", d->error.name ? d->error.name : "");
        return nullptr;
    }

    d->png = qpng_create_read_struct(PNG_LIBPNG_VER_STRING, &d->error, png_onerror, png_onwarning);
    if (!d->png)
        return nullptr;
    d->info = qpng_create_info_struct(d->png);
    if (!d->info) {
        PNG_Release(d);
        return nullptr;
    }
    d->reader.data = data;
    d->reader.readposition = PNG_SIGNATURE_SIZE;
    d->reader.filelen = length;
    qpng_set_read_fn(d->png, &d->reader, readpngdata);
    qpng_set_sig_bytes(d->png, PNG_SIGNATURE_SIZE);

    qpng_read_info(d->png, d->info);
    png_uint_32 w, h;
    int bitdepth, colortype, interlace, compression, filter;
    qpng_get_IHDR(d->png, d->info, &w, &h, &bitdepth, &colortype, &interlace, &compression, &filter);
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    if (overlong) {
        Con_Printf("libpng %s: unexpected eof\n", d->error.name ? d->error.name : "");
        PNG_Release(d);
        return nullptr;
    }
    // Refused before libpng allocates its rows and before our block.
    if (!IMG_SidesAllowed(w, h)) {
        Con_Printf("PNG %s: %u x %u pixels is larger than %d a side\n", d->error.name ? d->error.name : "",
                   static_cast<unsigned>(w), static_cast<unsigned>(h), IMG_MAX_SIDE);
        PNG_Release(d);
        return nullptr;
    }

    PNG_RequestRGBA(d->png, d->info, bitdepth, colortype);
    qpng_read_update_info(d->png, d->info);
    png_size_t rowbytes = qpng_get_rowbytes(d->png, d->info);
    int channels = qpng_get_channels(d->png, d->info);
    bitdepth = qpng_get_bit_depth(d->png, d->info);
    if (bitdepth != 8 || channels != 4) {
        Con_Printf("Bad PNG color depth and/or bpp (%s)\n", d->error.name ? d->error.name : "");
        PNG_Release(d);
        return nullptr;
    }

    // Both blocks must fit the allocator's signed 32-bit size.
    if (h == 0 || rowbytes > static_cast<png_size_t>(INT_MAX) / h ||
        h > INT_MAX / sizeof(png_bytep)) {
        PNG_Release(d);
        return nullptr;
    }
    d->pixels = static_cast<unsigned char *>(BZF_Malloc(static_cast<int>(rowbytes * h)));
    d->rows = static_cast<png_bytep *>(BZF_Malloc(static_cast<int>(h * sizeof(png_bytep))));
    if (!d->pixels || !d->rows) {
        PNG_Release(d);
        return nullptr;
    }
    for (png_uint_32 i = 0; i < h; i++)
        d->rows[i] = d->pixels + i * rowbytes;

    qpng_read_image(d->png, d->rows);
    qpng_read_end(d->png, nullptr);
    unsigned char *pixels = d->pixels;
    d->pixels = nullptr;
    PNG_Release(d);
    return pixels;
}

}  // namespace

unsigned char *ReadPNGFile(const unsigned char *data, int length, int *width, int *height,
                           const char *name)
{
    if (!LibPNG_Init())
        return nullptr;
    // Too short for the signature: not a PNG.
    if (!data || length < PNG_SIGNATURE_SIZE)
        return nullptr;
    pngdecode_t d;
    d.png = nullptr;
    d.info = nullptr;
    d.pixels = nullptr;
    d.rows = nullptr;
    d.error.name = name;
    return PNG_Decode(&d, data, length, width, height);
}
