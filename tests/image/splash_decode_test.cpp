// The splash picture's decoding: rows bottom first of blue, green, red,
// turned round in the decoder's own block.
#include <gtest/gtest.h>

#include "image/img_splash.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;

// The picture's RGBA rows as a splash keeps them: bottom row first, blue,
// green, red per pixel (the fourth byte is not compared).
Bytes AsSplash(const Picture &p)
{
    Bytes out;
    for (int r = p.height - 1; r >= 0; r--) {
        for (int x = 0; x < p.width; x++) {
            const unsigned char *px = &p.pixels[(static_cast<size_t>(r) * p.width + x) * 4];
            out.insert(out.end(), {px[2], px[1], px[0]});
        }
    }
    return out;
}

Bytes WithoutFourthBytes(const unsigned char *block, int width, int height)
{
    Bytes out;
    for (int i = 0; i < width * height; i++)
        out.insert(out.end(), block + i * 4, block + i * 4 + 3);
    return out;
}

// Odd and even heights (the middle row of an odd one stays in place but is
// still converted) and rows wider than the piece the rows are exchanged in.
TEST(SplashDecode, RowsBottomFirstInBlueGreenRed)
{
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {4, 6}, {300, 5}, {1000, 2}};
    for (const auto &size : sizes) {
        for (bool jpeg : {false, true}) {
            SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]) + (jpeg ? " JPEG" : " PNG"));
            Picture p = kivimg::MakePicture(size[0], size[1], false);
            Bytes file = jpeg ? kivimg::JpegFromPicture(p) : kivimg::PngFromPicture(p, false);
            if (jpeg) {
                ASSERT_TRUE(kivimg::JpegDirectDecode(file, &p));
            }
            int w = -1, h = -1;
            unsigned char *block = IMG_DecodeSplash(file.data(), static_cast<int>(file.size()), "t", &w, &h);
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(w, size[0]);
            ASSERT_EQ(h, size[1]);
            EXPECT_TRUE(WithoutFourthBytes(block, w, h) == AsSplash(p));
            free(block);
        }
    }
}

TEST(SplashDecode, DataNeitherDecoderTakesLeavesTheSizeAlone)
{
    for (const Bytes &data : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{0xFF, 0xD8, 0xFF}}) {
        int w = -1, h = -1;
        kivtest::CaptureFd err(2);
        unsigned char *block = IMG_DecodeSplash(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()),
                                                "t", &w, &h);
        err.Finish();
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    }
}

}  // namespace
