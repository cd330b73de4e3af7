// Records and helpers shared by the JPEG binding, source manager and decoder.
#pragma once

#include <csetjmp>

#include "image/jpeg_bind.h"

// The error manager: the library's record first, since the library hands
// back a pointer to it, then the decoder's recovery point.
struct jpegerror_t {
    jpeg_error_mgr pub;
    jmp_buf jmpbuf;
};

// 1 when libjpeg is bound; binds it on the decoder's first call.
int JPEG_Bound(void);

// 1 when the bound library writes RGBA itself (libjpeg-turbo's extended
// colour spaces, in a release at least as new as jpeglib.h); set by the
// binding, and cleared by tests to exercise the row-by-row conversion.
extern int jpeg_rgbaoutput;
