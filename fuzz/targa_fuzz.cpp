// ReadTargaFile on arbitrary bytes; the last byte picks the result form.
#include <cstdint>
#include <vector>

#include "image/img_targa.h"
#include "image_fuzz_limits.h"

// Decodes each input but its last byte as a Targa file, in one of three result forms, and hands
// the picture to the shared check.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int form = data[size - 1] % 3;
    std::vector<uint8_t> file(data, data + size - 1);
    int width = -1, height = -1, hasalpha = -1;
    unsigned char *px = ReadTargaFile(file.data(), static_cast<int>(file.size()), &width, &height,
                                      &hasalpha, form);
    // Form 0 is checked as four bytes a pixel, forms 1 and 2 as one.
    kivfuzz::CheckDecoded(px, width, height, form == 0 ? 4 : 1);
    return 0;
}
