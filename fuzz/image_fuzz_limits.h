// Shared by the image fuzz targets. Inputs that declare very large pictures
// are run like any other: the decoders refuse what is larger than
// IMG_MAX_SIDE a side, and the targets check that they did.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/img_limits.h"
#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace kivfuzz {

// Reads every byte of a decoded block, so that a block smaller than the size
// its decoder reported is caught, then releases it.
inline void CheckAndFree(unsigned char *px, size_t bytes)
{
    if (bytes > static_cast<size_t>(IMG_MAX_SIDE) * IMG_MAX_SIDE * 4)
        __builtin_trap();  // past the size limit
    volatile unsigned sum = 0;
    for (size_t i = 0; i < bytes; i++)
        sum = sum + px[i];
    BZ_Free(px);
}

// The check every decoder's picture gets: a size within maxside a side, and
// as many bytes as that size says.
inline void CheckDecoded(unsigned char *px, int width, int height, size_t bytesperpixel,
                         int maxside = IMG_MAX_SIDE)
{
    if (!px)
        return;
    if (width < 0 || height < 0 || width > maxside || height > maxside)
        __builtin_trap();
    CheckAndFree(px, static_cast<size_t>(width) * height * bytesperpixel);
}

// Messages go to standard error only, not to the log file.
inline void QuietLog()
{
    con_logpath = "/dev/null";
}

}  // namespace kivfuzz
