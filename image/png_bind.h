// The libpng binding: one list of the functions the image module binds, the
// q-prefixed variables that receive them and the table that fills them.
#pragma once

#include <png.h>

#include "sys/sys_library.h"

// libpng 1.4 renamed png_set_gray_1_2_4_to_8; the slot keeps its old name
// and receives whichever the headers we build against declare.
#if PNG_LIBPNG_VER >= 10400
#define KIV_PNG_GRAY_1_2_4_TO_8 png_set_expand_gray_1_2_4_to_8
#else
#define KIV_PNG_GRAY_1_2_4_TO_8 png_set_gray_1_2_4_to_8
#endif

// X(slot, symbol): the variable q<slot> receives <symbol>. The last row is
// the version query that keeps a library of another release from being
// driven with these headers' structures.
#define KIV_PNG_FUNCS(X)                                     \
    X(png_error, png_error)                                  \
    X(png_read_end, png_read_end)                            \
    X(png_read_image, png_read_image)                        \
    X(png_get_bit_depth, png_get_bit_depth)                  \
    X(png_get_channels, png_get_channels)                    \
    X(png_get_rowbytes, png_get_rowbytes)                    \
    X(png_read_update_info, png_read_update_info)            \
    X(png_set_strip_16, png_set_strip_16)                    \
    X(png_set_expand, png_set_expand)                        \
    X(png_set_gray_to_rgb, png_set_gray_to_rgb)              \
    X(png_set_tRNS_to_alpha, png_set_tRNS_to_alpha)          \
    X(png_get_valid, png_get_valid)                          \
    X(png_set_gray_1_2_4_to_8, KIV_PNG_GRAY_1_2_4_TO_8)      \
    X(png_set_bgr, png_set_bgr)                              \
    X(png_set_filler, png_set_filler)                        \
    X(png_set_palette_to_rgb, png_set_palette_to_rgb)        \
    X(png_get_IHDR, png_get_IHDR)                            \
    X(png_read_info, png_read_info)                          \
    X(png_set_sig_bytes, png_set_sig_bytes)                  \
    X(png_set_read_fn, png_set_read_fn)                      \
    X(png_destroy_read_struct, png_destroy_read_struct)      \
    X(png_create_info_struct, png_create_info_struct)        \
    X(png_create_read_struct, png_create_read_struct)        \
    X(png_sig_cmp, png_sig_cmp)                              \
    X(png_write_end, png_write_end)                          \
    X(png_write_image, png_write_image)                      \
    X(png_write_info, png_write_info)                        \
    X(png_set_IHDR, png_set_IHDR)                            \
    X(png_set_compression_level, png_set_compression_level)  \
    X(png_init_io, png_init_io)                              \
    X(png_get_io_ptr, png_get_io_ptr)                        \
    X(png_destroy_write_struct, png_destroy_write_struct)    \
    X(png_create_write_struct, png_create_write_struct)      \
    X(png_set_unknown_chunks, png_set_unknown_chunks)        \
    X(png_get_error_ptr, png_get_error_ptr)                  \
    X(png_access_version_number, png_access_version_number)

#define KIV_PNG_DECLARE(slot, symbol) extern decltype(&symbol) q##slot;
KIV_PNG_FUNCS(KIV_PNG_DECLARE)
#undef KIV_PNG_DECLARE

extern libsymbol_t pngfuncs[];
extern void *libpng_handle;

// The names LibPNG_Init tries, in order, ending with a null: the
// development name first, then the runtime soname of the release png.h
// belongs to, so that decoding works where only the runtime package is
// installed. Tests may replace an entry before the first LibPNG_Init.
extern const char *libpng_names[];
