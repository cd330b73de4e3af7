// One JPEG decoder in a process of its own, for timing from outside: the
// plug-in's decoder against libjpeg used directly (RGBA output, several
// rows a call), each decoding the same file a fixed number of times, so
// that two runs timed in turn compare whole processes, start-up and the
// run-time binding included.
//
//   bench_jpeg_decode_rounds make SIDE FILE          writes the benchmarks'
//                                                    photo-like picture,
//                                                    SIDE x SIDE, as a q90 JPEG
//   bench_jpeg_decode_rounds ours|libjpeg FILE COUNT decodes FILE COUNT times
//
// For example, in turn: `/usr/bin/time -f %e bench_jpeg_decode_rounds ours
// /tmp/256.jpg 4000` and the same with `libjpeg`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bench/bench_libjpeg.h"
#include "bench/bench_photo.h"
#include "image/img_jpeg.h"
#include "image_fixtures.h"
#include "sys/sys_mem.h"

namespace {

int Usage()
{
    fprintf(stderr,
            "usage: bench_jpeg_decode_rounds make SIDE FILE\n"
            "       bench_jpeg_decode_rounds ours|libjpeg FILE COUNT\n");
    return 2;
}

int Make(int side, const char *path)
{
    kivimg::Bytes file = kivimg::JpegFromPicture(kivbench::PhotoPicture(side, side, 11), 90);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}

int Decode(bool ours, const char *path, long count)
{
    std::ifstream in(path, std::ios::binary);
    kivimg::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        fprintf(stderr, "%s: nothing to read\n", path);
        return 1;
    }
    // Every picture's first pixel is summed so that no decode can be left out.
    unsigned sum = 0;
    for (long i = 0; i < count; i++) {
        unsigned char *px;
        if (ours) {
            int w, h;
            px = ReadJPEGFile(file.data(), static_cast<int>(file.size()), &w, &h);
        } else {
            px = kivbench::LibjpegDirect(file.data(), file.size(), JCS_EXT_RGBA, 4);
        }
        if (!px) {
            fprintf(stderr, "%s: decode failed\n", path);
            return 1;
        }
        sum += px[0];
        if (ours)
            BZ_Free(px);
        else
            free(px);
    }
    printf("%u\n", sum);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return Usage();
    if (strcmp(argv[1], "make") == 0)
        return Make(atoi(argv[2]), argv[3]);
    bool ours = strcmp(argv[1], "ours") == 0;
    if (!ours && strcmp(argv[1], "libjpeg") != 0)
        return Usage();
    return Decode(ours, argv[2], atol(argv[3]));
}
