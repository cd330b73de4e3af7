// ReadJPEGFile on arbitrary bytes, over the system's libjpeg.
#include <cstdint>
#include <vector>

#include "image/img_jpeg.h"
#include "image_fuzz_limits.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    if (!LibJPEG_Init())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    int width = -1, height = -1;
    unsigned char *px = ReadJPEGFile(file.empty() ? nullptr : file.data(),
                                     static_cast<int>(file.size()), &width, &height);
    if (!px && (width != -1 || height != -1))
        __builtin_trap();  // a failed decode leaves the size alone
    kivfuzz::CheckDecoded(px, width, height, 4);
    return 0;
}
