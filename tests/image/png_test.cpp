/*
 * The tests here build PNG files in memory, run ReadPNGFile over them and check pixels, reported
 * size and error text. A PngCase is expanded by Spec, which sets up colours and transparency and
 * then lets FillRows add the samples; PngFile turns the result into file bytes and Decode hands
 * those to the reader. The good files are compared with other decoders or with values written out
 * by hand. The error tests damage such a file at a byte offset worked out from the PNG chunk
 * layout, and capture descriptor 2 around the decoding so that the message can be compared too.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <sys/resource.h>

#include <string>

#include "image/img_png.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;
using kivimg::PngSpec;

using kivimg::Decoded;

// The lambda binds the picture's name as the fifth argument of ReadPNGFile, since the callback
// takes only four. The error tests expect this name after "libpng " in the messages.
Decoded Decode(const Bytes &file, const char *name = "test.png")
{
    return kivimg::DecodeCopy(file, [name](const unsigned char *data, int length, int *w, int *h) {
        return ReadPNGFile(data, length, w, h, name);
    });
}

// Counts stored samples, not output channels: a palette pixel is a single index, hence 1. Whatever
// is not listed counts as 4, which here serves RGBA.
int Channels(int colortype)
{
    switch (colortype) {
    case PNG_COLOR_TYPE_GRAY: case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
    }
}

// Rows of deterministic samples packed at the fixture's bit depth.
void FillRows(PngSpec *s, uint32_t seed)
{
    int channels = Channels(s->colortype);
    int maxval = (1 << s->bitdepth) - 1;
    if (s->colortype == PNG_COLOR_TYPE_PALETTE && maxval > 255)
        maxval = 255;
    // For a palette the limit is the last valid index, so 12 palette bytes give 12 / 3 - 1 = 3.
    // The palette has to be filled before this call: an empty one gives -1, and the modulo below
    // would divide by zero.
    int limit = s->colortype == PNG_COLOR_TYPE_PALETTE ? static_cast<int>(s->palette.size() / 3) - 1 : maxval;
    for (int y = 0; y < s->height; y++) {
        Bytes row;
        unsigned acc = 0;
        int nbits = 0;
        for (int i = 0; i < s->width * channels; i++) {
            // The unsigned arithmetic wraps, so a seed gives the same samples on each run. The low
            // bits of such a generator repeat quickly, which is why the value is taken from bit 12
            // upwards. The seed carries on from row to row.
            seed = seed * 1103515245u + 12345u;
            // Both ends of the range are forced in: zero at each fifth sample and the limit where
            // i % 7 is 3. The limit wins where they meet, as at i = 10.
            unsigned v = (i % 5 == 0) ? 0 : (seed >> 12) % (limit + 1);
            if (i % 7 == 3)
                v = static_cast<unsigned>(limit);
            if (s->bitdepth == 16) {
                // PNG stores 16-bit samples high byte first.
                row.push_back(static_cast<unsigned char>(v >> 8));
                row.push_back(static_cast<unsigned char>(v));
            } else if (s->bitdepth == 8) {
                row.push_back(static_cast<unsigned char>(v));
            } else {
                // The leftmost sample ends up in the highest bits: 2-bit samples 1, 0, 3, 2 become
                // 01 00 11 10, or 0x4E. Depths 1, 2 and 4 divide 8, so nbits hits 8 exactly.
                acc = acc << s->bitdepth | v;
                nbits += s->bitdepth;
                if (nbits == 8) {
                    row.push_back(static_cast<unsigned char>(acc));
                    acc = 0;
                    nbits = 0;
                }
            }
        }
        // PNG rows start on a byte boundary, so a partial byte is padded at its low end. Thirteen
        // 1-bit samples leave 5 bits, shifted up by 3.
        if (nbits)
            row.push_back(static_cast<unsigned char>(acc << (8 - nbits)));
        s->rows.push_back(row);
    }
}

// What trns adds depends on the colour type: an alpha list for a palette, one transparent value
// for grey, one transparent colour for RGB. Spec ignores it for the types with an alpha channel.
struct PngCase {
    const char *what;
    int colortype;
    int bitdepth;
    bool trns;
    bool interlace;
};

// The width of 13 is no multiple of 8, so depths below 8 end each row in a partial byte. FillRows
// must come last because it reads the palette's size.
PngSpec Spec(const PngCase &c)
{
    PngSpec s;
    s.width = 13;
    s.height = 9;
    s.colortype = c.colortype;
    s.bitdepth = c.bitdepth;
    s.interlace = c.interlace;
    if (c.colortype == PNG_COLOR_TYPE_PALETTE) {
        int entries = 1 << (c.bitdepth < 8 ? c.bitdepth : 8);
        // The casts wrap (i = 40 gives 280, stored as 24), but 255 - i differs for each entry, so
        // a wrong index shows up as a wrong colour.
        for (int i = 0; i < entries; i++)
            s.palette.insert(s.palette.end(), {static_cast<unsigned char>(i * 7), static_cast<unsigned char>(255 - i),
                                               static_cast<unsigned char>(i * 13)});
        // Only the first half of the entries get an alpha value; PNG treats the rest as opaque, so
        // both paths are exercised.
        if (c.trns)
            for (int i = 0; i < entries / 2; i++)
                s.trnsalpha.push_back(static_cast<unsigned char>(i * 50));
    } else if (c.trns && c.colortype == PNG_COLOR_TYPE_GRAY) {
        s.trnsgrey = (1 << c.bitdepth) - 1;  // the value FillRows puts in every seventh sample
    } else if (c.trns && c.colortype == PNG_COLOR_TYPE_RGB) {
        int v = (1 << c.bitdepth) - 1;
        s.trnsr = v;
        s.trnsg = v;
        s.trnsb = v;
    }
    FillRows(&s, 7);
    return s;
}

// The error tests pick entries by position: 6 is plain 8-bit RGB, and the prefix test uses 2, 10
// and 18. Add new cases at the end, or adjust those indices.
const PngCase kCases[] = {
    {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, false, false},
    {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, false, false},
    {"grey 4-bit with tRNS", PNG_COLOR_TYPE_GRAY, 4, true, false},
    {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, false, false},
    {"grey 8-bit with tRNS", PNG_COLOR_TYPE_GRAY, 8, true, false},
    {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, false},
    {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, false, false},
    {"RGB 8-bit with tRNS", PNG_COLOR_TYPE_RGB, 8, true, false},
    {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, false, false},
    {"palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1, false, false},
    {"palette 2-bit with tRNS", PNG_COLOR_TYPE_PALETTE, 2, true, false},
    {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4, false, false},
    {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, false, false},
    {"palette 8-bit with tRNS", PNG_COLOR_TYPE_PALETTE, 8, true, false},
    {"grey and alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
    {"grey and alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
    {"RGBA 8-bit", PNG_COLOR_TYPE_RGBA, 8, false, false},
    {"RGBA 16-bit", PNG_COLOR_TYPE_RGBA, 16, false, false},
    {"RGB 8-bit interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"palette 4-bit interlaced with tRNS", PNG_COLOR_TYPE_PALETTE, 4, true, true},
};

TEST(PngCrossCheck, EveryColourTypeAndDepthEqualsIndependentDecoders)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes file = kivimg::PngFile(Spec(c));
        Decoded d = Decode(file);
        ASSERT_TRUE(d.ok);
        Picture stb;
        ASSERT_TRUE(kivimg::StbDecode(file, &stb));
        EXPECT_EQ(d.width, stb.width);
        EXPECT_EQ(d.height, stb.height);
        EXPECT_TRUE(d.pixels == stb.pixels) << "differs from stb_image";
        // libpng's simplified API treats 16-bit samples as linear light and
        // converts them, so it is a reference for 8 bits and below only.
        if (c.bitdepth <= 8) {
            Picture simple;
            ASSERT_TRUE(kivimg::PngSimplifiedDecode(file, &simple));
            EXPECT_TRUE(d.pixels == simple.pixels) << "differs from libpng's simplified API";
        }
    }
}

// Each spec is a single row small enough to work out by hand, so a failure here doesn't depend on
// another decoder's opinion.
TEST(PngPixels, TransformationsGiveTheDocumentedValues)
{
    struct Case {
        const char *what;
        PngSpec spec;
        Bytes rgba;
    };
    PngSpec grey1;
    grey1.width = 2;
    grey1.colortype = PNG_COLOR_TYPE_GRAY;
    grey1.bitdepth = 1;
    grey1.rows = {{0x40}};  // 0, 1
    PngSpec pal;
    pal.width = 3;
    pal.colortype = PNG_COLOR_TYPE_PALETTE;
    pal.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // Two alpha values for three entries: the third pixel must come out with 255.
    pal.trnsalpha = {0, 128};
    pal.rows = {{0, 1, 2}};
    PngSpec palopaque = pal;
    palopaque.trnsalpha.clear();
    PngSpec rgba16;
    rgba16.colortype = PNG_COLOR_TYPE_RGBA;
    rgba16.bitdepth = 16;
    // The samples are 0x1234, 0xABCD, 0x00FF and 0x8001. The third tells truncation from scaling:
    // its high byte is 0, while scaling to 8 bits with rounding would give 1.
    rgba16.rows = {{0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0x80, 0x01}};
    PngSpec ga;
    ga.colortype = PNG_COLOR_TYPE_GRAY_ALPHA;
    ga.rows = {{77, 33}};
    const Case cases[] = {
        {"1-bit grey is 0 or 255", grey1, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"palette with tRNS", pal, {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
        {"palette without tRNS", palopaque, {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}},
        {"16-bit keeps the high byte", rgba16, {0x12, 0xAB, 0x00, 0x80}},
        {"grey with alpha", ga, {77, 77, 77, 33}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = Decode(kivimg::PngFile(c.spec));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.pixels, c.rgba);
    }
}

TEST(PngErrors, NotAPngIsRefusedSilently)
{
    Bytes file = kivimg::PngFile(Spec(kCases[6]));
    file[1] = 'Q';
    // A wrong signature byte, no data, three signature bytes, and seven of the eight.
    for (const Bytes &data : {file, Bytes{}, Bytes{0x89, 'P', 'N'}, Bytes(file.begin(), file.begin() + 7)}) {
        kivtest::CaptureFd err(2);
        Decoded d = Decode(data);
        EXPECT_EQ(err.Finish(), "");
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.width, -1);
    }
}

TEST(PngErrors, CutInsideTheImageNamesThePicture)
{
    Bytes file = kivimg::PngFile(Spec(kCases[6]));
    // Removes the 12 bytes of IEND and 18 bytes before it.
    file.resize(file.size() - 30);
    kivtest::CaptureFd err(2);
    Decoded d = Decode(file, "http://example.invalid/splash.png");
    EXPECT_EQ(err.Finish(), "libpng http://example.invalid/splash.png: unexpected eof\n");
    EXPECT_FALSE(d.ok);
    // The header was read: the declared size is reported.
    EXPECT_EQ(d.width, 13);
    EXPECT_EQ(d.height, 9);
}

TEST(PngErrors, MissingEndChunkFails)
{
    Bytes file = kivimg::PngFile(Spec(kCases[6]));
    // An IEND chunk is 4 bytes of length, 4 of type and 4 of checksum, with no data. The pixels
    // are all still there, yet the file must be refused.
    file.resize(file.size() - 12);  // IEND
    kivtest::CaptureFd err(2);
    EXPECT_FALSE(Decode(file).ok);
    EXPECT_EQ(err.Finish(), "libpng test.png: unexpected eof\n");
}

TEST(PngErrors, CorruptDataGivesLibpngsMessage)
{
    Bytes file = kivimg::PngFile(Spec(kCases[6]));
    file[16] ^= 0xFF;  // inside IHDR: its checksum no longer matches
    kivtest::CaptureFd err(2);
    EXPECT_FALSE(Decode(file).ok);
    std::string text = err.Finish();
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves libpng's own wording open.
    EXPECT_EQ(text.rfind("libpng test.png: ", 0), 0u) << text;
}

// A chunk (here a suggested palette) that declares far more bytes than the
// data holds, right after the header or after the image data.
Bytes WithOverlongChunk(bool afterimage)
{
    Bytes file = kivimg::PngFile(Spec(kCases[6]));
    // Length 0x73737373 (1,936,946,035), the type, then just 10 data bytes. The length is below
    // PNG's maximum of 2^31 - 1, so it is not invalid in itself.
    const Bytes chunk = {0x73, 0x73, 0x73, 0x73, 's', 'P', 'L', 'T', 'x', 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // 33 is the 8-byte signature plus IHDR's 25 bytes: length 4, type 4, data 13, checksum 4.
    size_t at = afterimage ? file.size() - 12 : 33;  // before IEND, or after IHDR
    file.insert(file.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
    return file;
}

// This is the process's high-water mark, which doesn't fall when memory is freed, so a difference
// shows only growth beyond the earlier peak. Linux reports it in kilobytes.
long PeakRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(PngErrors, ChunkLongerThanTheDataIsRefusedWithoutAllocatingIt)
{
    for (bool afterimage : {false, true}) {
        SCOPED_TRACE(afterimage ? "after the image data" : "after the header");
        long before = PeakRssKb();
        kivtest::CaptureFd err(2);
        Decoded d = Decode(WithOverlongChunk(afterimage));
        EXPECT_EQ(err.Finish(), "libpng test.png: unexpected eof\n");
        EXPECT_FALSE(d.ok);
        EXPECT_LT(PeakRssKb() - before, 256 * 1024);  // the chunk declares 1.9 GB
        // Past the image data the header has been read, as libpng would have.
        EXPECT_EQ(d.width, afterimage ? 13 : -1);
    }
}

// Lengths run from 0 to one byte short of the whole file, for a grey, a palette and an interlaced
// picture.
TEST(PngCutShort, EveryPrefixFailsCleanly)
{
    for (int i : {2, 10, 18}) {
        SCOPED_TRACE(kCases[i].what);
        Bytes file = kivimg::PngFile(Spec(kCases[i]));
        for (size_t len = 0; len < file.size(); len++) {
            kivtest::CaptureFd err(2);
            bool ok = Decode(Bytes(file.begin(), file.begin() + static_cast<long>(len))).ok;
            // Ends the capture before the assertion, which may leave the test; the text itself
            // doesn't matter here.
            err.Finish();
            ASSERT_FALSE(ok) << len;
        }
    }
}

TEST(PngBinding, InitIsRepeatable)
{
    EXPECT_EQ(LibPNG_Init(), 1);
    EXPECT_EQ(LibPNG_Init(), 1);
}

}  // namespace
