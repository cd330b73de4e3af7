// Decoding speed of the image module against peers in the same run: stb_image
// for every format it reads, and for PNG and JPEG also the library used
// directly (libpng's simplified API; libjpeg with jpeg_mem_src). Every
// decoder produces RGBA except the plain libjpeg peer, which is measured both
// with its native RGB output and with libjpeg-turbo's RGBA output. Every
// input is made from one deterministic photo-like picture of 2048 a side
// (bench_photo.h); JPEG is also decoded at 64 and 256 a side, where the
// per-picture set-up weighs most.
// Repetitions are interleaved and summarised as medians with their spread.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_image
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>

#include "bench/bench_libjpeg.h"
#include "bench/bench_main.h"
#include "bench/bench_photo.h"
#include "image/img_bmp.h"
#include "image/img_jpeg.h"
#include "image/img_pcx.h"
#include "image/img_png.h"
#include "image/img_targa.h"
#include "image_fixtures.h"
#include "sys/sys_mem.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;

// The side of the square picture behind every input but PCX. Decoded to RGBA it takes 2048 * 2048
// * 4 bytes, or 16 MiB.
constexpr int kSize = 2048;

const Picture &Source()
{
    static Picture p = kivbench::PhotoPicture(kSize, kSize, 11);
    return p;
}

// The picture's brightness, for the formats that store palette indices.
unsigned char Luma(const Picture &p, int x, int y)
{
    const unsigned char *px = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
    // The weights add up to 256, so the shift divides exactly: white gives 255 * 256 >> 8 = 255,
    // and no result exceeds a palette index.
    return static_cast<unsigned char>((px[0] * 77 + px[1] * 150 + px[2] * 29) >> 8);
}

struct Files {
    Bytes tga, tgarle, bmp24, bmp8, pcx, png, jpeg;
};

// Encodes every input once, on the first call. The benchmarks call this for an argument of Run,
// before its timed loop starts, so the encoding is never part of a measurement.
const Files &Inputs()
{
    static Files f = [] {
        Files out;
        const Picture &p = Source();
        kivimg::TgaHeader h;
        // In the Targa format, type 2 is uncompressed true colour and type 10, set further down,
        // is its run-length form. The header and rows are reused, so the two files differ in
        // packing but not in picture.
        h.imagetype = 2;
        h.pixelbits = 24;
        h.width = kSize;
        h.height = kSize;
        Bytes rows = kivimg::TgaStoreRows(p, 24, false);
        out.tga = kivimg::TgaFile(h, {}, rows);
        h.imagetype = 10;
        out.tgarle = kivimg::TgaFile(h, {}, kivimg::TgaRunLength(rows, 3));

        std::vector<Bytes> rows24, rows8;
        for (int y = 0; y < kSize; y++) {
            Bytes r24, r8;
            for (int x = 0; x < kSize; x++) {
                const unsigned char *px = &p.pixels[(static_cast<size_t>(y) * kSize + x) * 4];
                // BMP stores true colour as blue, green, red. The rows are 2048 * 3 = 6144 and
                // 2048 bytes long, both multiples of four, so the format's row alignment calls for
                // no padding here.
                r24.insert(r24.end(), {px[2], px[1], px[0]});
                r8.push_back(Luma(p, x, y));
            }
            rows24.push_back(r24);
            rows8.push_back(r8);
        }
        std::vector<uint32_t> pal;
        for (uint32_t i = 0; i < 256; i++)
            pal.push_back(i * 0x010101u);  // a grey ramp: index = brightness
        out.bmp24 = kivimg::BmpFile(kSize, kSize, 24, {}, rows24);
        out.bmp8 = kivimg::BmpFile(kSize, kSize, 8, pal, rows8);

        // PCX is limited to 1023 x 1023 pixels.
        Bytes idx(1023 * 1023);
        // Takes the top left corner of the picture instead of scaling it. The indices are packed
        // 1023 to a row, while Luma steps through the source by the picture's own width.
        for (int y = 0; y < 1023; y++)
            for (int x = 0; x < 1023; x++)
                idx[static_cast<size_t>(y) * 1023 + x] = Luma(p, x, y);
        // 256 entries of three bytes. Dividing by 3 gives each entry equal parts: bytes 15, 16 and
        // 17 make entry 5 the grey (5, 5, 5).
        Bytes palette(768);
        for (int i = 0; i < 768; i++)
            palette[i] = static_cast<unsigned char>(i / 3);
        out.pcx = kivimg::PcxFile(1023, 1023, kivimg::PcxEncode(idx, 1023, 1023), palette);

        out.png = kivimg::PngFromPicture(p, false);
        out.jpeg = kivimg::JpegFromPicture(p, 90);
        return out;
    }();
    return f;
}

// Counts encoded bytes, not decoded pixels. The rates compare decoders of the same file; between
// formats they also reflect how well each one compresses.
void SetBytes(benchmark::State &state, const Bytes &file)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}

// The timed loop shared by all the benchmarks. The decoder returns a buffer that Run then owns, or
// null on failure; the buffer must come from malloc because it is released with free. That release
// is timed too, for every decoder alike.
template <typename Decode>
void Run(benchmark::State &state, const Bytes &file, Decode decode)
{
    for (auto _ : state) {
        unsigned char *px = decode(file);
        if (!px) {
            // After SkipWithError the loop has to be left by hand; returning also skips the byte
            // count, so a failed decoder reports no rate.
            state.SkipWithError("decode failed");
            return;
        }
        // Makes the result count as used, so the compiler cannot drop the decoding as dead work.
        benchmark::DoNotOptimize(px);
        free(px);
    }
    SetBytes(state, file);
}

unsigned char *Stb(const Bytes &f)
{
    int w, h, n;
    // The final 4 forces four channels whatever the file holds; n receives the file's own channel
    // count, which is not needed.
    return stbi_load_from_memory(f.data(), static_cast<int>(f.size()), &w, &h, &n, 4);
}

unsigned char *OurTarga(const Bytes &f)
{
    int w, h, a;
    return ReadTargaFile(f.data(), static_cast<int>(f.size()), &w, &h, &a, TGA_FORM_RGBA);
}

unsigned char *OurBmp(const Bytes &f)
{
    int w, h;
    return ReadBMPFile(f.data(), static_cast<int>(f.size()), &w, &h);
}

unsigned char *OurPng(const Bytes &f)
{
    int w, h;
    return ReadPNGFile(f.data(), static_cast<int>(f.size()), &w, &h, "bench");
}

unsigned char *OurJpeg(const Bytes &f)
{
    int w, h;
    return ReadJPEGFile(f.data(), static_cast<int>(f.size()), &w, &h);
}

unsigned char *LibpngSimplified(const Bytes &f)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, f.data(), f.size()))
        return nullptr;
    // The format has to be set between the two calls: the first fills in the image's size, and
    // both PNG_IMAGE_SIZE and the final read depend on the format chosen here.
    image.format = PNG_FORMAT_RGBA;
    auto *px = static_cast<unsigned char *>(malloc(PNG_IMAGE_SIZE(image)));
    // A stride of 0 means tightly packed rows. On failure the pixel buffer is still the caller's,
    // hence the free.
    if (!png_image_finish_read(&image, nullptr, px, 0, nullptr)) {
        free(px);
        return nullptr;
    }
    return px;
}

void BM_TargaTrueColour_Ours(benchmark::State &s) { Run(s, Inputs().tga, OurTarga); }
void BM_TargaTrueColour_Stb(benchmark::State &s) { Run(s, Inputs().tga, Stb); }
void BM_TargaRunLength_Ours(benchmark::State &s) { Run(s, Inputs().tgarle, OurTarga); }
void BM_TargaRunLength_Stb(benchmark::State &s) { Run(s, Inputs().tgarle, Stb); }
void BM_Bmp24_Ours(benchmark::State &s) { Run(s, Inputs().bmp24, OurBmp); }
void BM_Bmp24_Stb(benchmark::State &s) { Run(s, Inputs().bmp24, Stb); }
void BM_Bmp8_Ours(benchmark::State &s) { Run(s, Inputs().bmp8, OurBmp); }
void BM_Bmp8_Stb(benchmark::State &s) { Run(s, Inputs().bmp8, Stb); }
void BM_Pcx1023_Ours(benchmark::State &s)
{
    Run(s, Inputs().pcx, [](const Bytes &f) {
        int w, h;
        return ReadPCXFile(f.data(), static_cast<int>(f.size()), &w, &h);
    });
}
void BM_Png_Ours(benchmark::State &s) { Run(s, Inputs().png, OurPng); }
void BM_Png_Stb(benchmark::State &s) { Run(s, Inputs().png, Stb); }
void BM_Png_LibpngSimplified(benchmark::State &s) { Run(s, Inputs().png, LibpngSimplified); }
// JPEG at the benchmark's argument a side: the shared 2048 picture, or a
// photo-like picture of that size made once.
const Bytes &JpegOfSide(int side)
{
    static std::map<int, Bytes> files;
    auto it = files.find(side);
    if (it == files.end()) {
        Bytes f = side == kSize ? Inputs().jpeg
                                : kivimg::JpegFromPicture(kivbench::PhotoPicture(side, side, 11), 90);
        it = files.emplace(side, std::move(f)).first;
    }
    return it->second;
}

unsigned char *Libjpeg(const Bytes &f, J_COLOR_SPACE space, int bytes)
{
    return kivbench::LibjpegDirect(f.data(), f.size(), space, bytes);
}

const Bytes &JpegOfState(const benchmark::State &s)
{
    return JpegOfSide(static_cast<int>(s.range(0)));
}

void BM_Jpeg_Ours(benchmark::State &s) { Run(s, JpegOfState(s), OurJpeg); }
void BM_Jpeg_Stb(benchmark::State &s) { Run(s, JpegOfState(s), Stb); }
void BM_Jpeg_LibjpegRGB(benchmark::State &s)
{
    Run(s, JpegOfState(s), [](const Bytes &f) { return Libjpeg(f, JCS_RGB, 3); });
}
void BM_Jpeg_LibjpegRGBA(benchmark::State &s)
{
    Run(s, JpegOfState(s), [](const Bytes &f) { return Libjpeg(f, JCS_EXT_RGBA, 4); });
}

// JPEG sides: a thumbnail, a small splash picture and the shared large one,
// in microseconds, which the thumbnail's few needs.
void JpegSides(benchmark::internal::Benchmark *b)
{
    b->Arg(64)->Arg(256)->Arg(kSize);
    b->Unit(benchmark::kMicrosecond)->Apply(kivbench::WithSpread);
}

}  // namespace

BENCHMARK(BM_TargaTrueColour_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_TargaTrueColour_Stb)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_TargaRunLength_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_TargaRunLength_Stb)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Bmp24_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Bmp24_Stb)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Bmp8_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Bmp8_Stb)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Pcx1023_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Png_Ours)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Png_Stb)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Png_LibpngSimplified)->Unit(benchmark::kMillisecond)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Jpeg_Ours)->Apply(JpegSides);
BENCHMARK(BM_Jpeg_Stb)->Apply(JpegSides);
BENCHMARK(BM_Jpeg_LibjpegRGB)->Apply(JpegSides);
BENCHMARK(BM_Jpeg_LibjpegRGBA)->Apply(JpegSides);

// Interleaved repetitions, medians with quartiles and extremes.
int main(int argc, char **argv)
{
    // Eleven repetitions of at least 0.2 seconds each. The median is the sixth sorted value, and
    // the quartiles fall at positions 2.5 and 7.5 counted from 0, halfway between two neighbours.
    return kivbench::RunInterleaved(argc, argv, 11, "0.2");
}
