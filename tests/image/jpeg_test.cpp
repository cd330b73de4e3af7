#include <gtest/gtest.h>

#include <string>

#include "image/img_jpeg.h"
#include "image/jpeg_internal.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;

using kivimg::Decoded;

Decoded Decode(const Bytes &file)
{
    return kivimg::DecodeCopy(file, ReadJPEGFile);
}

Bytes GreyJpeg(int w, int h, const kivimg::JpegSpec &spec = {})
{
    Bytes samples(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = static_cast<unsigned char>((i * 37) ^ (i / w));
    return kivimg::JpegFile(w, h, 1, samples, spec);
}

// Runs first in its process when the cases run one per process: the decoder
// binds libjpeg by itself.
TEST(JpegDecode, BindsTheLibraryOnFirstUse)
{
    Decoded d = Decode(kivimg::JpegFromPicture(kivimg::MakePicture(8, 8, false)));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(LibJPEG_Init(), 1);
}

// Both output paths: the library writing RGBA itself, and RGB lines
// converted row by row (what a library without the extension gets).
class JpegCrossCheck : public ::testing::TestWithParam<bool> {
protected:
    // The flag is saved only after LibJPEG_Init has succeeded. It is a global, so without TearDown
    // later tests in the same process would stay on the row conversion path. The flag is only ever
    // switched off here: a library without RGBA output skips the case instead.
    void SetUp() override
    {
        ASSERT_EQ(LibJPEG_Init(), 1);
        saved_ = jpeg_rgbaoutput;
        if (!GetParam())
            jpeg_rgbaoutput = 0;
        else if (!jpeg_rgbaoutput)
            GTEST_SKIP() << "the bound libjpeg has no RGBA output";
    }
    void TearDown() override { jpeg_rgbaoutput = saved_; }
    int saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(OutputPaths, JpegCrossCheck, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "LibraryRGBA" : "RowConversion"; });

Bytes ColourJpeg(int w, int h, const kivimg::JpegSpec &spec, uint32_t seed = 1)
{
    return kivimg::JpegFromPicture(kivimg::MakePicture(w, h, false, seed), spec);
}

kivimg::JpegSpec Sampled(int hsamp, int vsamp, bool progressive = false)
{
    kivimg::JpegSpec spec;
    spec.hsamp = hsamp;
    spec.vsamp = vsamp;
    spec.progressive = progressive;
    return spec;
}

Bytes CutInHalf(Bytes file)
{
    file.resize(file.size() / 2);
    return file;
}

// The decoder reads several rows a call, straight into its block or through
// rows of samples; the reference reads one row a call. Heights that are not
// a multiple of the rows one call yields (two for 4:2:0, one for the rest,
// up to the sample rows of the conversion) end on a short call, and odd
// widths end each converted row on its last-pixel case.
TEST_P(JpegCrossCheck, PixelsEqualTheLibraryUsedDirectly)
{
    kivimg::JpegSpec low;
    low.quality = 20;
    struct Case {
        const char *what;
        Bytes file;
    };
    const Case cases[] = {
        {"4:2:0", ColourJpeg(61, 35, Sampled(2, 2))},
        {"4:2:0, low quality", ColourJpeg(16, 64, low, 5)},
        {"4:2:0, one row", ColourJpeg(7, 1, Sampled(2, 2))},
        {"4:2:0, three rows", ColourJpeg(9, 3, Sampled(2, 2))},
        {"4:2:0, one row past an iMCU row", ColourJpeg(33, 17, Sampled(2, 2))},
        {"4:2:0, one row past two iMCU rows", ColourJpeg(5, 33, Sampled(2, 2))},
        {"4:2:2", ColourJpeg(37, 19, Sampled(2, 1))},
        {"4:4:4", ColourJpeg(23, 33, Sampled(1, 1))},
        {"grey", GreyJpeg(45, 29)},
        {"grey, one row past the sample rows", GreyJpeg(13, 17)},
        {"progressive 4:2:0", ColourJpeg(41, 27, Sampled(2, 2, true))},
        {"progressive 4:4:4", ColourJpeg(19, 21, Sampled(1, 1, true))},
        {"progressive grey", GreyJpeg(17, 23, Sampled(1, 1, true))},
        {"4:2:0 cut short", CutInHalf(ColourJpeg(64, 47, Sampled(2, 2)))},
        {"progressive 4:2:0 cut short", CutInHalf(ColourJpeg(64, 47, Sampled(2, 2, true)))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Picture theirs;
        ASSERT_TRUE(kivimg::JpegDirectDecode(c.file, &theirs));
        kivtest::CaptureFd err(2);  // a cut-short picture is warned about
        Decoded d = Decode(c.file);
        err.Finish();
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, theirs.width);
        EXPECT_EQ(d.height, theirs.height);
        EXPECT_TRUE(d.pixels == theirs.pixels);
    }
}

// Four components make JpegFile write a CMYK file. The width still being -1 shows that the refusal
// comes before any size is reported.
TEST_P(JpegCrossCheck, CmykIsRefusedWithoutAMessage)
{
    Bytes samples(8 * 8 * 4, 100);
    Bytes file = kivimg::JpegFile(8, 8, 4, samples);
    kivtest::CaptureFd err(2);
    Decoded d = Decode(file);
    EXPECT_EQ(err.Finish(), "");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.width, -1);
}

TEST(JpegDecode, GreySamplesFillRedGreenBlue)
{
    Decoded d = Decode(GreyJpeg(9, 5));
    ASSERT_TRUE(d.ok);
    for (size_t i = 0; i < d.pixels.size(); i += 4) {
        ASSERT_EQ(d.pixels[i], d.pixels[i + 1]);
        ASSERT_EQ(d.pixels[i], d.pixels[i + 2]);
        ASSERT_EQ(d.pixels[i + 3], 255);
    }
}

TEST(JpegDecode, RefusedDataLeavesTheSizeAlone)
{
    // The empty vector reaches the decoder as a null pointer with length 0; the last case is
    // nothing but the two-byte start marker.
    for (const Bytes &data : {Bytes{}, Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, Bytes{0xFF, 0xD8}}) {
        kivtest::CaptureFd err(2);
        Decoded d = Decode(data);
        err.Finish();
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.width, -1);
        EXPECT_EQ(d.height, -1);
    }
}

// libjpeg is asked only about data that starts as a JPEG does: anything
// else (a PNG splash above all) once made it print "Not a JPEG file" on the
// browser's terminal.
TEST(JpegDecode, DataWithoutTheSignatureIsRefusedWithoutAWord)
{
    // The default spec is a 1 x 1 RGB picture, so one row of three bytes is enough. The last case
    // has the start marker but no 0xFF after it, where the next marker should begin.
    kivimg::PngSpec png;
    png.rows = {{1, 2, 3}};
    const Bytes cases[] = {kivimg::PngFile(png), Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, Bytes{0xFF, 0xD8},
                           Bytes{0xFF, 0xD8, 0x00, 0xFF}};
    for (const Bytes &data : cases) {
        kivtest::CaptureFd err(2);
        Decoded d = Decode(data);
        EXPECT_EQ(err.Finish(), "");
        EXPECT_FALSE(d.ok);
    }
}

TEST(JpegDecode, DataCutShortAfterTheHeaderStillGivesAFullPicture)
{
    Bytes file = kivimg::JpegFromPicture(kivimg::MakePicture(64, 48, false));
    // Half the file keeps the headers and loses the end of the compressed data. The test asks only
    // for the full size, not for particular pixels in the lost part.
    file.resize(file.size() / 2);
    kivtest::CaptureFd err(2);
    Decoded d = Decode(file);
    err.Finish();
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 64);
    EXPECT_EQ(d.height, 48);
    EXPECT_EQ(d.pixels.size(), 64u * 48u * 4u);
}

TEST(JpegCutShort, EveryPrefixFailsCleanlyOrCompletes)
{
    Bytes file = kivimg::JpegFromPicture(kivimg::MakePicture(24, 16, false));
    // Which lengths decode is left open, but a prefix that does must report the full 24 x 16.
    // Length 0 is included and the whole file is not.
    for (size_t len = 0; len < file.size(); len++) {
        kivtest::CaptureFd err(2);
        Decoded d = Decode(Bytes(file.begin(), file.begin() + static_cast<long>(len)));
        err.Finish();
        if (d.ok) {
            ASSERT_EQ(d.width, 24);
            ASSERT_EQ(d.height, 16);
        }
    }
}

}  // namespace
