// The three PCX operations on arbitrary bytes: the whole-file decoder, the
// index decoder with a requested height from the last byte, and the palette.
#include <cstdint>
#include <vector>

#include "image/img_pcx.h"
#include "image_fuzz_limits.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kivfuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int requested = data[size - 1];
    std::vector<uint8_t> file(data, data + size - 1);
    int length = static_cast<int>(file.size());

    int width = -1, height = -1;
    unsigned char *px = ReadPCXFile(file.data(), length, &width, &height);
    kivfuzz::CheckDecoded(px, width, height, 4, 1023);

    // The index decoder for the file's own width (when the header is there).
    if (file.size() >= 12) {
        int w = ((file[8] | file[9] << 8) + 1 - (file[4] | file[5] << 8)) & 0xffff;
        if (w <= 1023) {
            std::vector<uint8_t> out(static_cast<size_t>(w) * requested + 1);
            ReadPCXData(file.data(), length, w, requested, out.data());
        }
    }

    std::vector<uint8_t> palette(768);
    ReadPCXPalette(file.data(), length, palette.data());
    return 0;
}
