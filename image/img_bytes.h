// Little-endian field readers and checked size arithmetic shared by the
// decoders. Headers are read field by field from the bytes, never by
// overlaying a record, and every allocation size is computed in 64 bits and
// refused when a side exceeds IMG_MAX_SIDE or the product does not fit the
// allocator's signed 32-bit size.
#pragma once

#include <climits>
#include <cstdint>

#include "image/img_limits.h"

// Pixels are assembled as 32-bit words; the plug-in runs on x86-64 only.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

inline unsigned IMG_ReadU16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
}

inline uint32_t IMG_ReadU32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// width x height x bytesperpixel as an allocation size, or -1 when a factor
// is negative, a side is larger than IMG_MAX_SIDE or the product does not
// fit a signed 32-bit size. Every decoder sizes its picture here before it
// allocates anything for it.
inline int IMG_BlockSize(int64_t width, int64_t height, int64_t bytesperpixel)
{
    if (width < 0 || height < 0 || bytesperpixel < 0)
        return -1;
    if (!IMG_SidesAllowed(width, height))
        return -1;
    if (width != 0 && height > INT_MAX / width)
        return -1;
    int64_t pixels = width * height;
    if (bytesperpixel != 0 && pixels > INT_MAX / bytesperpixel)
        return -1;
    return static_cast<int>(pixels * bytesperpixel);
}

// Packs r, g, b, a into a pixel whose bytes in memory are r, g, b, a.
inline uint32_t IMG_PackRGBA(unsigned r, unsigned g, unsigned b, unsigned a)
{
    return r | g << 8 | b << 16 | a << 24;
}
