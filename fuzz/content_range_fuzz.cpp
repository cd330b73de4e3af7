// Arbitrary bytes as a Content-Range value and as a validator's header
// value: whatever the reader accepts must be a range that can be, and a
// value that is kept must be the input's own bytes, whole and clean.
#include <cstdint>
#include <cstring>
#include <string>

#include "http/http_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Values far beyond the reader's own cap still go through it: the cap is
    // what is tested near its edge.
    if (size > 4 * HTTP_RANGE_VALUE_MAX)
        return 0;
    const char *value = reinterpret_cast<const char *>(data);
    const char *end = value + size;
    httprange_t r;
    switch (HTTP_ParseContentRange(value, end, &r)) {
    case HTTP_RANGE_BYTES:
        if (r.first < 0 || r.last < r.first || r.total <= r.last)
            __builtin_trap();
        break;
    case HTTP_RANGE_NOTOTAL:
        if (r.first < 0 || r.last < r.first || r.total != -1)
            __builtin_trap();
        break;
    case HTTP_RANGE_UNSATISFIED:
        if (r.total < 0)
            __builtin_trap();
        break;
    case HTTP_RANGE_MALFORMED:
        break;
    default:
        __builtin_trap();
    }

    char out[256];
    HTTP_CopyHeaderValue(value, end, out, sizeof(out));
    size_t len = strlen(out);
    if (len > sizeof(out) - 1 || (len && !memmem(value, size, out, len)))
        __builtin_trap();
    for (size_t i = 0; i < len; i++) {
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7f)
            __builtin_trap();
    }
    return 0;
}
