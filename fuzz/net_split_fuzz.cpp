// NET_SplitAddress on arbitrary text, without any lookup: the host stays
// terminated inside its buffer, the service points into the text after the
// separator, and the shape of the text decides how many lookups follow.
#include <cstdint>
#include <cstring>
#include <string>

#include "http/net_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();
    size_t len = strlen(s);
    netsplit_t split;
    memset(&split, 0x7f, sizeof(split));
    NET_SplitAddress(s, &split);

    if (!memchr(split.host, 0, sizeof(split.host)))
        __builtin_trap();
    size_t hostlen = strlen(split.host);
    if (split.service && (split.service < s || split.service > s + len || split.service[-1] != ':'))
        __builtin_trap();
    const char *close = strchr(s, ']');
    int expected = len == 0 ? 0 : s[0] == '[' ? (close ? 1 : 0) : strchr(s, ':') ? 2 : 1;
    if (split.lookups != expected)
        __builtin_trap();
    if (expected == 2 && split.service != strrchr(s, ':') + 1)
        __builtin_trap();
    if (expected == 2 && memcmp(split.host, s, hostlen))
        __builtin_trap();
    if (expected == 1 && s[0] == '[' && memcmp(split.host, s + 1, hostlen))
        __builtin_trap();
    return 0;
}
