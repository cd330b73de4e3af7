// JPEG decoding over the bound libjpeg: one scan line at a time into a
// single row of samples, converted straight into the RGBA block.
#include <climits>
#include <csetjmp>
#include <cstring>

#include "image/img_bytes.h"
#include "image/img_jpeg.h"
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
        for (int x = 0; x < width; x++, src += 3)
            out[x] = IMG_PackRGBA(src[0], src[1], src[2], 255);
    } else {
        for (int x = 0; x < width; x++)
            out[x] = IMG_PackRGBA(src[x], src[x], src[x], 255);
    }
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
    qjpeg_start_decompress(cinfo);

    int components = cinfo->output_components;
    int w = static_cast<int>(cinfo->output_width);
    int h = static_cast<int>(cinfo->output_height);
    int size = IMG_BlockSize(cinfo->output_width, cinfo->output_height, 4);
    // Only grey and colour output; CMYK and the like are refused, as are
    // pictures too large for one block.
    if ((components != 1 && components != 3) || size < 0) {
        qjpeg_destroy_decompress(cinfo);
        return nullptr;
    }
    JSAMPARRAY samples = (*cinfo->mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
        static_cast<JDIMENSION>(w * components), 1);
    d->pixels = static_cast<unsigned char *>(BZ_Malloc(size));
    if (!d->pixels) {
        qjpeg_destroy_decompress(cinfo);
        return nullptr;
    }
    memset(d->pixels, 0, static_cast<size_t>(size));

    while (cinfo->output_scanline < cinfo->output_height) {
        int64_t row = cinfo->output_scanline;
        // The memory source never suspends, so every call yields a line.
        if (qjpeg_read_scanlines(cinfo, samples, 1) != 1) {
            qjpeg_destroy_decompress(cinfo);
            BZ_Free(d->pixels);
            return nullptr;
        }
        JPEG_ConvertRow(samples[0], w, components, d->pixels + row * w * 4);
    }
    qjpeg_finish_decompress(cinfo);
    qjpeg_destroy_decompress(cinfo);
    *width = w;
    *height = h;
    return d->pixels;
}

}  // namespace

unsigned char *ReadJPEGFile(const unsigned char *data, int length, int *width, int *height)
{
    jpegdecode_t d;
    memset(&d.cinfo, 0, sizeof(d.cinfo));
    d.pixels = nullptr;
    if (!JPEG_Bound())
        return nullptr;
    return JPEG_Decode(&d, data, length, width, height);
}
