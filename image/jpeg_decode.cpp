// JPEG decoding over the bound libjpeg, several scan lines a call. Grey,
// YCbCr and RGB pictures are written as RGBA by the library itself when it
// can (libjpeg-turbo), straight into the result; otherwise the lines go into
// a few rows of samples that are converted into the RGBA block. Both give
// the library's RGB output (grey repeated) with alpha 255.
//
// The library hands back at most one row group a call (one row for 4:4:4,
// 4:2:2 and grey, two for 4:2:0, a few more where an iMCU row ends), and a
// call that asks for one row splits a 4:2:0 group in two: read that way,
// small pictures took up to a fifth longer than the library used directly.
// A call is offered every row still to come when they are the result's own
// rows, JPEG_ROWS_PER_CALL rows of samples otherwise. The library's
// rec_outbuf_height is at most the largest vertical sampling factor (4),
// well within either.
#include <climits>
#include <csetjmp>
#include <cstring>

#include "image/img_bytes.h"
#include "image/img_jpeg.h"
#include "image/img_limits.h"
#include "image/jpeg_internal.h"
#include "sys/sys_mem.h"

namespace {

// Rows of samples converted after each call on the conversion path.
constexpr int JPEG_ROWS_PER_CALL = 16;

// Everything one decode owns, kept in ReadJPEGFile's frame so that the
// single exit in JPEG_Decode finds what was created before an error.
struct jpegdecode_t {
    jpeg_decompress_struct cinfo;
    jpegerror_t error;
    unsigned char *pixels;
    int width;
    int height;
    bool complete;  // every row was read
};

[[noreturn]] void my_error_exit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<jpegerror_t *>(cinfo->err)->jmpbuf, 1);
}

void JPEG_ConvertRow(const JSAMPLE *src, int width, int components, unsigned char *dst)
{
    uint32_t *out = reinterpret_cast<uint32_t *>(dst);
    if (components == 3) {
        // Red, green and blue are already in place: load four bytes and
        // replace the fourth with the alpha. The last pixel of the row has
        // no fourth byte to load.
        int x = 0;
        for (; x + 1 < width; x++, src += 3) {
            uint32_t v;
            memcpy(&v, src, 4);
            out[x] = v | 0xFF000000u;
        }
        if (x < width)
            out[x] = IMG_PackRGBA(src[0], src[1], src[2], 255);
    } else {
        for (int x = 0; x < width; x++)
            out[x] = IMG_PackRGBA(src[x], src[x], src[x], 255);
    }
}

// Asks the library for RGBA output where it can produce it for this
// picture; other colour spaces (CMYK, YCCK) keep the library's default.
bool JPEG_OutputRGBA(jpeg_decompress_struct *cinfo)
{
#ifdef JCS_EXTENSIONS
    J_COLOR_SPACE in = cinfo->jpeg_color_space;
    if (jpeg_rgbaoutput && (in == JCS_GRAYSCALE || in == JCS_YCbCr || in == JCS_RGB)) {
        cinfo->out_color_space = JCS_EXT_RGBA;
        return true;
    }
#else
    (void)cinfo;
#endif
    return false;
}

// Lines straight into the result: a pointer to each of its rows, from the
// picture's pool, so that every call is offered all the rows still to come
// without the table being filled again.
bool JPEG_ReadDirect(jpeg_decompress_struct *cinfo, unsigned char *pixels, int width, int height)
{
    auto *rows = static_cast<JSAMPARRAY>((*cinfo->mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, static_cast<size_t>(height) * sizeof(JSAMPROW)));
    for (int y = 0; y < height; y++)
        rows[y] = pixels + static_cast<int64_t>(y) * width * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        JDIMENSION first = cinfo->output_scanline;
        // The memory source never suspends, so every call yields lines.
        if (qjpeg_read_scanlines(cinfo, rows + first, cinfo->output_height - first) == 0)
            return false;
    }
    return true;
}

// Lines into rows of samples, each converted into the result.
bool JPEG_ReadConverted(jpeg_decompress_struct *cinfo, unsigned char *pixels, int width, int components)
{
    JSAMPARRAY samples = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                     static_cast<JDIMENSION>(width * components),
                                                     JPEG_ROWS_PER_CALL);
    while (cinfo->output_scanline < cinfo->output_height) {
        JDIMENSION first = cinfo->output_scanline;
        JDIMENSION want = cinfo->output_height - first;
        if (want > JPEG_ROWS_PER_CALL)
            want = JPEG_ROWS_PER_CALL;
        JDIMENSION got = qjpeg_read_scanlines(cinfo, samples, want);
        if (got == 0)
            return false;
        for (JDIMENSION i = 0; i < got; i++) {
            unsigned char *dst = pixels + static_cast<int64_t>(first + i) * width * 4;
            JPEG_ConvertRow(samples[i], width, components, dst);
        }
    }
    return true;
}

// Header, limits, the block and every row; d->complete when all went well.
// The library's fatal errors jump out of here back to JPEG_Decode.
void JPEG_Read(jpegdecode_t *d, const unsigned char *data, int length)
{
    jpeg_decompress_struct *cinfo = &d->cinfo;
    qjpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
    kivjpeg_mem_src(cinfo, data, length);
    qjpeg_read_header(cinfo, TRUE);
    // The declared size is known now, before the library allocates for the
    // picture (a progressive one is held whole while it decodes) and before
    // our block.
    if (!IMG_SidesAllowed(cinfo->image_width, cinfo->image_height))
        return;
    bool direct = JPEG_OutputRGBA(cinfo);
    qjpeg_start_decompress(cinfo);

    int components = cinfo->output_components;
    int w = static_cast<int>(cinfo->output_width);
    int h = static_cast<int>(cinfo->output_height);
    int size = IMG_BlockSize(cinfo->output_width, cinfo->output_height, 4);
    // Only grey and colour output; CMYK and the like are refused, as are
    // pictures too large for one block.
    bool accepted = direct ? components == 4 : components == 1 || components == 3;
    if (!accepted || size < 0)
        return;
    // Not cleared first: every row is written, since data that ends early
    // is completed by the library from the synthetic end-of-image marker.
    d->pixels = static_cast<unsigned char *>(BZ_Malloc(size));
    if (!d->pixels)
        return;
    bool read = direct ? JPEG_ReadDirect(cinfo, d->pixels, w, h)
                       : JPEG_ReadConverted(cinfo, d->pixels, w, components);
    if (!read)
        return;
    qjpeg_finish_decompress(cinfo);
    d->width = w;
    d->height = h;
    d->complete = true;
}

// The recovery point. libjpeg reports fatal errors by jumping back here;
// this frame holds no object with a destructor, and a decode that failed,
// was refused or jumped leaves through the same release as one that
// completed.
unsigned char *JPEG_Decode(jpegdecode_t *d, const unsigned char *data, int length, int *width, int *height)
{
    d->cinfo.err = qjpeg_std_error(&d->error.pub);
    d->error.pub.error_exit = my_error_exit;
    if (setjmp(d->error.jmpbuf) == 0)
        JPEG_Read(d, data, length);
    qjpeg_destroy_decompress(&d->cinfo);
    if (!d->complete) {
        BZ_Free(d->pixels);
        return nullptr;
    }
    *width = d->width;
    *height = d->height;
    return d->pixels;
}

}  // namespace

int IMG_LooksLikeJPEG(const unsigned char *data, int length)
{
    return data && length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

unsigned char *ReadJPEGFile(const unsigned char *data, int length, int *width, int *height)
{
    // Only data that starts as every JPEG does (start of image, then a
    // marker) reaches the library: for anything else, a PNG splash above all,
    // it would print "Not a JPEG file" on the browser's terminal.
    if (!IMG_LooksLikeJPEG(data, length))
        return nullptr;
    if (!JPEG_Bound())
        return nullptr;
    jpegdecode_t d;
    memset(&d.cinfo, 0, sizeof(d.cinfo));
    d.pixels = nullptr;
    d.width = 0;
    d.height = 0;
    d.complete = false;
    return JPEG_Decode(&d, data, length, width, height);
}
