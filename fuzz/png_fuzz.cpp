// ReadPNGFile on arbitrary bytes, over the system's libpng.
#include <cstdint>
#include <vector>

#include "image/img_png.h"
#include "image_fuzz_limits.h"

// Sets up libpng support once and traps if that fails, then decodes each input and has the shared
// check read the whole picture at four bytes a pixel.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    if (!LibPNG_Init())
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    int width = -1, height = -1;
    // An empty vector's data() need not be null, so empty input is passed as null explicitly.
    unsigned char *px = ReadPNGFile(file.empty() ? nullptr : file.data(),
                                    static_cast<int>(file.size()), &width, &height, "fuzz");
    kivfuzz::CheckDecoded(px, width, height, 4);
    return 0;
}
