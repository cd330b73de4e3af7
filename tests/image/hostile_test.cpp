// Picture bombs: small files that declare huge pictures. Each decoder must
// refuse them before it allocates anything for the picture, and pictures at
// the size limit still decode.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <functional>
#include <string>

#include "image/img_bmp.h"
#include "image/img_jpeg.h"
#include "image/img_limits.h"
#include "image/img_pcx.h"
#include "image/img_png.h"
#include "image/img_splash.h"
#include "image/img_targa.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Decoded;

// Writes the low bytes of v with the highest first, as PNG stores numbers: 23000 in 4 bytes is 00
// 00 59 D8. The bytes must already exist in b.
void PutBE(Bytes &b, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        b[at + i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
}

void PutLE16(Bytes &b, size_t at, unsigned v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// A real 1 x 1 RGB PNG whose header then declares width x height (its CRC
// made right again, so libpng reads on).
Bytes PngDeclaring(uint32_t width, uint32_t height)
{
    kivimg::PngSpec s;
    s.rows = {{10, 20, 30}};
    Bytes f = kivimg::PngFile(s);
    PutBE(f, 16, width, 4);
    PutBE(f, 20, height, 4);
    // The checksum covers the chunk type and the 13 header bytes, 17 in all from offset 12. It has
    // to come after both sizes are written.
    PutBE(f, 29, static_cast<uint32_t>(crc32(0, f.data() + 12, 17)), 4);
    return f;
}

// A run-length true-colour Targa of width x height whose data is one run
// packet: a few bytes that would expand to the whole picture.
Bytes TargaRunDeclaring(int width, int height)
{
    kivimg::TgaHeader h;
    h.imagetype = 10;
    h.pixelbits = 24;
    h.width = width;
    h.height = height;
    Bytes data;
    // 0xFF starts a run of 128 pixels, so these 256 bytes stand for 8192 pixels, far fewer than
    // the sizes declared in the tests.
    for (int i = 0; i < 64; i++)
        data.insert(data.end(), {0xFF, 1, 2, 3});
    return kivimg::TgaFile(h, {}, data);
}

Bytes BmpDeclaring(int width, int height)
{
    Bytes f = kivimg::BmpFile(1, 1, 24, {}, {{1, 2, 3}});
    // Width and height are 32-bit fields, written as two halves with the low one first.
    PutLE16(f, 18, static_cast<unsigned>(width) & 0xFFFF);
    PutLE16(f, 20, static_cast<unsigned>(width) >> 16);
    PutLE16(f, 22, static_cast<unsigned>(height) & 0xFFFF);
    PutLE16(f, 24, static_cast<unsigned>(height) >> 16);
    return f;
}

Bytes PcxDeclaring(int width, int height)
{
    Bytes f = kivimg::PcxFile(1, 1, {0xC1, 0}, Bytes(768, 0));
    // PCX stores the last column and row instead of the size, so 23000 is written as 22999.
    PutLE16(f, 8, static_cast<unsigned>(width - 1));
    PutLE16(f, 10, static_cast<unsigned>(height - 1));
    return f;
}

using DecodeFn = std::function<unsigned char *(const unsigned char *, int, int *, int *)>;

// The lambdas fill in the extra arguments of decoders that take more than a DecodeFn passes; the
// others are stored as they are.
const DecodeFn kPng = [](const unsigned char *d, int n, int *w, int *h) { return ReadPNGFile(d, n, w, h, "bomb"); };
const DecodeFn kJpeg = ReadJPEGFile;
const DecodeFn kTarga = [](const unsigned char *d, int n, int *w, int *h) {
    return ReadTargaFile(d, n, w, h, nullptr, TGA_FORM_RGBA);
};
const DecodeFn kBmp = ReadBMPFile;
const DecodeFn kPcx = ReadPCXFile;
const DecodeFn kSplash = [](const unsigned char *d, int n, int *w, int *h) {
    return IMG_DecodeSplash(d, n, "bomb", w, h);
};

// The highest resident memory of the process so far, in kilobytes on Linux. It never falls, so a
// test has to look at the growth.
long PeakRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

struct Bomb {
    const char *what;
    Bytes file;
    DecodeFn decode;
};

TEST(PictureBombs, HugeDeclaredSizesAreRefusedBeforeAnyAllocation)
{
    const Bomb bombs[] = {
        {"PNG 23000 x 23000", PngDeclaring(23000, 23000), kPng},
        {"PNG 16000 x 16000", PngDeclaring(16000, 16000), kPng},
        {"baseline JPEG 23000 x 23000", kivimg::JpegDeclaring(23000, 23000), kJpeg},
        {"baseline JPEG 16000 x 16000", kivimg::JpegDeclaring(16000, 16000), kJpeg},
        {"progressive JPEG 23000 x 23000", kivimg::JpegDeclaring(23000, 23000, 0xC2), kJpeg},
        {"run-length Targa 8000 x 8000", TargaRunDeclaring(8000, 8000), kTarga},
        {"run-length Targa 23000 x 23000", TargaRunDeclaring(23000, 23000), kTarga},
        {"BMP 23000 x 23000", BmpDeclaring(23000, 23000), kBmp},
        {"PCX 23000 x 23000", PcxDeclaring(23000, 23000), kPcx},
        {"splash of a PNG 16000 x 16000", PngDeclaring(16000, 16000), kSplash},
        {"splash of a JPEG 16000 x 16000", kivimg::JpegDeclaring(16000, 16000), kSplash},
    };
    // Bound before anything is measured: loading a library must not count as growth, and a missing
    // one must not pass for a refusal.
    ASSERT_EQ(LibPNG_Init(), 1);
    ASSERT_EQ(LibJPEG_Init(), 1);
    for (const Bomb &b : bombs) {
        SCOPED_TRACE(b.what);
        ASSERT_LT(b.file.size(), 4096u) << "a small file";
        // Taken anew for each file. The growth allowed is 64 MB, while even the smallest picture
        // here, 8000 x 8000 at 4 bytes per pixel, would need 256 MB.
        long before = PeakRssKb();
        // Keeps what the decoders print on standard error out of the test output.
        kivtest::CaptureFd err(2);
        Decoded d = kivimg::DecodeCopy(b.file, b.decode);
        err.Finish();
        EXPECT_FALSE(d.ok);
        // A decoded picture of these sizes is 1 to 2 GB.
        EXPECT_LT(PeakRssKb() - before, 64 * 1024);
    }
}

// Two files from the same builder that differ by one pixel in one side, so nothing but the limit
// can explain a different outcome.
struct Edge {
    const char *what;
    Bytes atlimit;
    Bytes pastlimit;
    DecodeFn decode;
};

Bytes PngRow(int width)
{
    kivimg::PngSpec s;
    s.width = width;
    // Three bytes per pixel, all alike, so even a very wide row compresses to a small file.
    s.rows = {Bytes(static_cast<size_t>(width) * 3, 7)};
    return kivimg::PngFile(s);
}

Bytes JpegRow(int width, int height)
{
    return kivimg::JpegFromPicture(kivimg::MakePicture(width, height, false));
}

Bytes TargaRow(int width, int height)
{
    kivimg::TgaHeader h;
    h.width = width;
    h.height = height;
    // Widened before the multiplication, so the byte count is computed as size_t.
    return kivimg::TgaFile(h, {}, Bytes(static_cast<size_t>(width) * height * 3, 9));
}

Bytes BmpRow(int width)
{
    return kivimg::BmpFile(width, 1, 24, {}, {Bytes(static_cast<size_t>(width) * 3, 5)});
}

TEST(PictureBombs, TheLimitIsASideOfIMG_MAX_SIDE)
{
    const int at = IMG_MAX_SIDE, past = IMG_MAX_SIDE + 1;
    const Edge edges[] = {
        {"PNG wide", PngRow(at), PngRow(past), kPng},
        {"JPEG wide", JpegRow(at, 1), JpegRow(past, 1), kJpeg},
        {"JPEG tall", JpegRow(1, at), JpegRow(1, past), kJpeg},
        {"Targa wide", TargaRow(at, 1), TargaRow(past, 1), kTarga},
        {"Targa tall", TargaRow(1, at), TargaRow(1, past), kTarga},
        {"BMP wide", BmpRow(at), BmpRow(past), kBmp},
        {"splash wide", PngRow(at), PngRow(past), kSplash},
    };
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.what);
        kivtest::CaptureFd err(2);
        Decoded ok = kivimg::DecodeCopy(e.atlimit, e.decode);
        Decoded refused = kivimg::DecodeCopy(e.pastlimit, e.decode);
        err.Finish();
        EXPECT_TRUE(ok.ok);
        EXPECT_FALSE(refused.ok);
    }
}

}  // namespace
