// One JPEG file decoded a fixed number of times, by the plug-in's decoder
// or by libjpeg used directly (RGBA output, several rows a call): in a
// process of its own, for two runs timed in turn from outside (start-up and
// the run-time binding included), or both in one process, round by round.
//
//   bench_jpeg_decode_rounds make SIDE FILE          writes the benchmarks'
//                                                    photo-like picture,
//                                                    SIDE x SIDE, as a q90 JPEG
//   bench_jpeg_decode_rounds ours|libjpeg FILE COUNT decodes FILE COUNT times
//   bench_jpeg_decode_rounds pairs FILE COUNT [ROUNDS]
//                                                    COUNT decodes of each a
//                                                    round (which goes first
//                                                    alternates; 21 rounds):
//                                                    medians with spread, and
//                                                    ours / libjpeg round by round
//
// For example, in turn: `/usr/bin/time -f %e bench_jpeg_decode_rounds ours
// /tmp/256.jpg 6000` and the same with `libjpeg`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bench/bench_libjpeg.h"
#include "bench/bench_photo.h"
#include "bench/bench_stats.h"
#include "image/img_jpeg.h"
#include "image_fixtures.h"
#include "sys/sys_mem.h"

namespace {

int Usage()
{
    fprintf(stderr, "usage: bench_jpeg_decode_rounds make SIDE FILE\n"
                    "       bench_jpeg_decode_rounds ours|libjpeg FILE COUNT\n"
                    "       bench_jpeg_decode_rounds pairs FILE COUNT [ROUNDS]\n");
    return 2;
}

int Make(int side, const char *path)
{
    kivimg::Bytes file = kivimg::JpegFromPicture(kivbench::PhotoPicture(side, side, 11), 90);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    return out ? 0 : 1;
}

// Decodes the file count times; false when a decode fails. Every picture's
// first pixel is added to *sum so that no decode can be left out.
bool Decode(bool ours, const kivimg::Bytes &file, long count, unsigned *sum)
{
    for (long i = 0; i < count; i++) {
        unsigned char *px;
        if (ours) {
            int w, h;
            px = ReadJPEGFile(file.data(), static_cast<int>(file.size()), &w, &h);
        } else {
            px = kivbench::LibjpegDirect(file.data(), file.size(), JCS_EXT_RGBA, 4);
        }
        if (!px)
            return false;
        *sum += px[0];
        if (ours)
            BZ_Free(px);
        else
            free(px);
    }
    return true;
}

// Seconds for count decodes, or a negative value when one fails.
double Timed(bool ours, const kivimg::Bytes &file, long count, unsigned *sum)
{
    auto start = std::chrono::steady_clock::now();
    if (!Decode(ours, file, count, sum))
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Pairs(const kivimg::Bytes &file, long count, int rounds)
{
    kivbench::Pairs pairs;
    unsigned sum = 0;
    for (int r = 0; r < rounds; r++) {
        bool oursfirst = r % 2 == 0;
        double first = Timed(oursfirst, file, count, &sum);
        double second = Timed(!oursfirst, file, count, &sum);
        if (first < 0 || second < 0)
            return 1;
        pairs.Add(oursfirst ? first : second, oursfirst ? second : first);
    }
    double perdecode = 1e6 / static_cast<double>(count);
    printf("%d rounds of %ld decodes each (checksum %u)\n", rounds, count, sum);
    kivbench::PrintSpread("ours, one decode", kivbench::Summarise(pairs.ours), perdecode, "us");
    kivbench::PrintSpread("libjpeg, one decode", kivbench::Summarise(pairs.peer), perdecode, "us");
    kivbench::PrintSpread("ours / libjpeg, round by round", kivbench::Summarise(pairs.ratio), 1, "");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return Usage();
    if (strcmp(argv[1], "make") == 0)
        return argc == 4 ? Make(atoi(argv[2]), argv[3]) : Usage();
    bool pairs = strcmp(argv[1], "pairs") == 0;
    bool ours = strcmp(argv[1], "ours") == 0;
    if (!pairs && !ours && strcmp(argv[1], "libjpeg") != 0)
        return Usage();
    if (argc > (pairs ? 5 : 4))
        return Usage();
    std::ifstream in(argv[2], std::ios::binary);
    kivimg::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long count = atol(argv[3]);
    if (file.empty() || count <= 0) {
        fprintf(stderr, "%s: nothing to read, or no decodes asked for\n", argv[2]);
        return 1;
    }
    if (pairs)
        return Pairs(file, count, argc == 5 ? atoi(argv[4]) : 21);
    unsigned sum = 0;
    if (!Decode(ours, file, count, &sum)) {
        fprintf(stderr, "%s: decode failed\n", argv[2]);
        return 1;
    }
    printf("%u\n", sum);
    return 0;
}
