// The libjpeg binding: one list of the functions the image module binds, the
// q-prefixed variables that receive them and the table that fills them.
#pragma once

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "sys/sys_library.h"

#define KIV_JPEG_FUNCS(X)       \
    X(jpeg_resync_to_restart)   \
    X(jpeg_finish_decompress)   \
    X(jpeg_read_scanlines)      \
    X(jpeg_start_decompress)    \
    X(jpeg_read_header)         \
    X(jpeg_CreateDecompress)    \
    X(jpeg_destroy_decompress)  \
    X(jpeg_std_error)           \
    X(jpeg_finish_compress)     \
    X(jpeg_write_scanlines)     \
    X(jpeg_start_compress)      \
    X(jpeg_set_quality)         \
    X(jpeg_set_defaults)        \
    X(jpeg_CreateCompress)      \
    X(jpeg_destroy_compress)

#define KIV_JPEG_DECLARE(name) extern decltype(&name) q##name;
KIV_JPEG_FUNCS(KIV_JPEG_DECLARE)
#undef KIV_JPEG_DECLARE

extern libsymbol_t jpegfuncs[];
extern void *libjpeg_handle;

// The names LibJPEG_Init tries, in order, ending with a null: the
// development name, then runtime sonames, the one of the release jpeglib.h
// belongs to among them. A library of another release refuses our
// decompressor record and is not kept. Tests may replace an entry before the
// first LibJPEG_Init.
extern const char *libjpeg_names[];
