// Walks the tokenizer over arbitrary text with a destination size taken from
// the input's first byte, checking that every token is terminated inside it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/com_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int outlen = data[0] % 64;  // 0 and 1 are legal and must copy nothing
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<char> out(outlen > 0 ? outlen : 1, 'X');
    const char *pos = text.c_str();
    const char *end = pos + strlen(pos);
    while (pos) {
        int kind = 0;
        const char *next = COM_ParseType(pos, out.data(), outlen, &kind);
        if (outlen > 0 && !memchr(out.data(), 0, out.size()))
            __builtin_trap();
        if (next && (next < pos || next > end))
            __builtin_trap();
        if (next == pos && outlen >= 2)
            __builtin_trap();  // no progress with a usable destination
        if (next == pos)
            break;
        pos = next;
    }
    return 0;
}
