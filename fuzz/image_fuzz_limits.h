// Shared by the image fuzz targets: keeps inputs whose declared picture is
// very large from turning every run into a slow, memory-bound decode. The
// JPEG decoder completes a cut-short picture by design, so a few bytes that
// declare 20000 x 20000 pixels would otherwise make it fill 1.6 GB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/con_log.h"
#include "sys/sys_mem.h"

namespace kivfuzz {

constexpr uint64_t kMaxPixels = 1u << 22;

inline unsigned ReadBE16(const uint8_t *p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

inline uint32_t ReadBE32(const uint8_t *p)
{
    return static_cast<uint32_t>(ReadBE16(p)) << 16 | ReadBE16(p + 2);
}

// True when any start-of-frame marker in the data declares more than
// kMaxPixels pixels.
inline bool JpegTooLarge(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 9 <= size; i++) {
        if (data[i] != 0xFF)
            continue;
        uint8_t m = data[i + 1];
        bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof && static_cast<uint64_t>(ReadBE16(data + i + 5)) * ReadBE16(data + i + 7) > kMaxPixels)
            return true;
    }
    return false;
}

// True when the IHDR chunk (always first) declares more than kMaxPixels.
inline bool PngTooLarge(const uint8_t *data, size_t size)
{
    if (size < 24)
        return false;
    return static_cast<uint64_t>(ReadBE32(data + 16)) * ReadBE32(data + 20) > kMaxPixels;
}

// Reads every byte of a decoded block, so that a block smaller than the size
// its decoder reported is caught, then releases it.
inline void CheckAndFree(unsigned char *px, size_t bytes)
{
    volatile unsigned sum = 0;
    for (size_t i = 0; i < bytes; i++)
        sum = sum + px[i];
    BZ_Free(px);
}

// Messages go to standard error only, not to the log file.
inline void QuietLog()
{
    con_logpath = "/dev/null";
}

}  // namespace kivfuzz
