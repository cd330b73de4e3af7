// The JPEG decoders' yardstick: libjpeg used directly, as a program linked
// against it would, with jpeg_mem_src and scan lines read straight into the
// result several at a time.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace kivbench {

struct LibjpegError {
    jpeg_error_mgr pub;
    jmp_buf jmp;
};

[[noreturn]] inline void LibjpegExit(j_common_ptr c)
{
    longjmp(reinterpret_cast<LibjpegError *>(c->err)->jmp, 1);
}

// Pixels of `bytes` bytes each in the colour space asked for, from a malloc
// block the caller frees; null when the library gives up.
inline unsigned char *LibjpegDirect(const unsigned char *data, size_t size, J_COLOR_SPACE space, int bytes)
{
    jpeg_decompress_struct d{};
    LibjpegError err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = LibjpegExit;
    unsigned char *volatile px = nullptr;
    if (setjmp(err.jmp)) {
        jpeg_destroy_decompress(&d);
        free(px);
        return nullptr;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, size);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = space;
    jpeg_start_decompress(&d);
    size_t stride = static_cast<size_t>(d.output_width) * bytes;
    px = static_cast<unsigned char *>(malloc(stride * d.output_height));
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[4];
        for (int i = 0; i < 4; i++)
            rows[i] = px + stride * std::min<size_t>(d.output_scanline + i, d.output_height - 1);
        jpeg_read_scanlines(&d, rows, 4);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return px;
}

}  // namespace kivbench
