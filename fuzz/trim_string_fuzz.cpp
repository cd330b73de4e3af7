// Trims arbitrary text into a destination whose size comes from the input's
// first byte; the result must be terminated inside it and hold one word.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/com_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int destlen = data[0] % 64;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<char> dest(destlen > 0 ? destlen : 1, 'X');
    COM_TrimString(text.c_str(), dest.data(), destlen);
    if (destlen > 0) {
        const char *end = static_cast<const char *>(memchr(dest.data(), 0, dest.size()));
        if (!end)
            __builtin_trap();
        for (const char *c = dest.data(); c < end; c++) {
            if (static_cast<signed char>(*c) <= 32)
                __builtin_trap();
        }
    }
    return 0;
}
