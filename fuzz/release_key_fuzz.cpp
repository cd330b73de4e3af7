// The publisher-key list reader (keys separated by ';') on arbitrary text,
// and the base64 decoder under it: a decode never writes past its output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/plug_minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    minisignkey_t keys[4];
    int count = Minisign_ParseKeys(text.c_str(), keys, 4);
    if (count > 4)
        abort();
    uint8_t out[48];
    long got = Minisign_Base64Decode(text.data(), text.size(), out, sizeof(out));
    if (got > static_cast<long>(sizeof(out)))
        abort();
    return 0;
}
