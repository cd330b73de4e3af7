// JPEG decoding over the bound libjpeg, one scan line at a time. Grey,
// YCbCr and RGB pictures are written as RGBA by the library itself when it
// can (libjpeg-turbo); otherwise each line goes into a single row of samples
// that is converted into the RGBA block. Both give the library's RGB output
// (grey repeated) with alpha 255.
#include <climits>
#include <csetjmp>
#include <cstring>

#include "image/img_bytes.h"
#include "image/img_jpeg.h"
#include "image/img_limits.h"
#include "image/jpeg_internal.h"
#include "sys/sys_mem.h"

namespace {

// Everything one decode owns, kept in ReadJPEGFile's frame so that the
// recovery path in JPEG_Decode finds what was created before the error.
struct jpegdecode_t {
    jpeg_decompress_struct cinfo;
    jpegerror_t error;
    unsigned char *pixels;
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

// The decode proper. libjpeg reports fatal errors by jumping back to the
// recovery point here; this frame holds no object with a destructor.
unsigned char *JPEG_Decode(jpegdecode_t *d, const unsigned char *data, int length, int *width,
                           int *height)
{
    jpeg_decompress_struct *cinfo = &d->cinfo;
    cinfo->err = qjpeg_std_error(&d->error.pub);
    d->error.pub.error_exit = my_error_exit;
    if (setjmp(d->error.jmpbuf)) {
        qjpeg_destroy_decompress(cinfo);
        BZ_Free(d->pixels);
        return nullptr;
    }
    qjpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
    kivjpeg_mem_src(cinfo, data, length);
    qjpeg_read_header(cinfo, TRUE);
    // The declared size is known now, before the library allocates for the
    // picture (a progressive one is held whole while it decodes) and before
    // our block.
    if (!IMG_SidesAllowed(cinfo->image_width, cinfo->image_height)) {
        qjpeg_destroy_decompress(cinfo);
        return nullptr;
    }
    bool direct = JPEG_OutputRGBA(cinfo);
    qjpeg_start_decompress(cinfo);

    int components = cinfo->output_components;
    int w = static_cast<int>(cinfo->output_width);
    int h = static_cast<int>(cinfo->output_height);
    int size = IMG_BlockSize(cinfo->output_width, cinfo->output_height, 4);
    // Only grey and colour output; CMYK and the like are refused, as are
    // pictures too large for one block.
    bool accepted = direct ? components == 4 : components == 1 || components == 3;
    if (!accepted || size < 0) {
        qjpeg_destroy_decompress(cinfo);
        return nullptr;
    }
    JSAMPARRAY samples = nullptr;
    if (!direct)
        samples = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                              static_cast<JDIMENSION>(w * components), 1);
    // Not cleared first: every row is written, since data that ends early
    // is completed by the library from the synthetic end-of-image marker.
    d->pixels = static_cast<unsigned char *>(BZ_Malloc(size));
    if (!d->pixels) {
        qjpeg_destroy_decompress(cinfo);
        return nullptr;
    }

    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char *dst = d->pixels + static_cast<int64_t>(cinfo->output_scanline) * w * 4;
        JSAMPROW line = direct ? dst : samples[0];
        // The memory source never suspends, so every call yields a line.
        if (qjpeg_read_scanlines(cinfo, &line, 1) != 1) {
            qjpeg_destroy_decompress(cinfo);
            BZ_Free(d->pixels);
            return nullptr;
        }
        if (!direct)
            JPEG_ConvertRow(samples[0], w, components, dst);
    }
    qjpeg_finish_decompress(cinfo);
    qjpeg_destroy_decompress(cinfo);
    *width = w;
    *height = h;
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
    jpegdecode_t d;
    memset(&d.cinfo, 0, sizeof(d.cinfo));
    d.pixels = nullptr;
    if (!JPEG_Bound())
        return nullptr;
    return JPEG_Decode(&d, data, length, width, height);
}
