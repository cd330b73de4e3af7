// ReadBMPFile on arbitrary bytes.
#include <cstdint>
#include <vector>

#include "image/img_bmp.h"
#include "image_fuzz_limits.h"

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The heap copy is exactly as long as the input, so a sanitizer can catch reads past its end.
    std::vector<uint8_t> file(data, data + size);
    int width = -1, height = -1;
    unsigned char *px = ReadBMPFile(file.data(), static_cast<int>(file.size()), &width, &height);
    kivfuzz::CheckDecoded(px, width, height, 4);
    return 0;
}
