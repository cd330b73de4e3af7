/*
 * Checks the BMP reader on files built in memory. Small handwritten files pin down the exact RGBA
 * output, the refusals and the empty sizes. A set of larger generated files is compared with
 * stb_image and then cut at every length, which must always be refused. All cases go through
 * Decode, whose result carries the success flag, the size and the pixels.
 */
#include <gtest/gtest.h>

#include "image/img_bmp.h"
#include "image_fixtures.h"

namespace {

using kivimg::BmpFile;
using kivimg::Bytes;
using kivimg::Picture;

using kivimg::Decoded;

Decoded Decode(const Bytes &file)
{
    return kivimg::DecodeCopy(file, ReadBMPFile);
}

// Entry i has the value i in all three colours, so 5 gives 0x050505 and an output pixel shows
// directly which index it came from.
std::vector<uint32_t> GreyPalette(int n)
{
    std::vector<uint32_t> pal;
    for (int i = 0; i < n; i++)
        pal.push_back(static_cast<uint32_t>(i) * 0x010101u);
    return pal;
}

TEST(BmpFile, PixelLayouts)
{
    struct Case {
        const char *what;
        int width, height, bits;
        // An entry is 0x00RRGGBB: 0x001E140A is red 30, green 20, blue 10, and comes out as 30,
        // 20, 10, 255.
        std::vector<uint32_t> palette;
        // The bytes as the file holds them, without padding. At 24 bits they are blue, green, red,
        // so 7, 8, 9 comes out as 9, 8, 7. At 4 bits 0x12 is index 1, then index 2.
        std::vector<Bytes> rows;  // top row first
        uint32_t colorsused;
        Bytes rgba;
    };
    const Case cases[] = {
        // Stored bottom row first: the second output row is (1,2,3),(4,5,6).
        {"24-bit 2 x 2", 2, 2, 24, {}, {{7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6}}, 0,
         {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}},
        {"8-bit entry 10, 20, 30", 1, 1, 8, {0x001E140A}, {{0}}, 1, {30, 20, 10, 255}},
        {"4-bit high nibble first", 2, 1, 4, {0x000000, 0x010000, 0x020000}, {{0x12}}, 3,
         {1, 0, 0, 255, 2, 0, 0, 255}},
        {"8-bit with a full palette", 3, 1, 8, GreyPalette(256), {{0, 1, 255}}, 0,
         {0, 0, 0, 255, 1, 1, 1, 255, 255, 255, 255, 255}},
        {"24-bit stating a colour count ignores it", 1, 1, 24, GreyPalette(2), {{1, 2, 3}}, 2,
         {3, 2, 1, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = Decode(BmpFile(c.width, c.height, c.bits, c.palette, c.rows, c.colorsused));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.pixels, c.rgba);
    }
}

TEST(BmpFile, RowsArePaddedToFourBytes)
{
    // 3 pixels of 24 bits occupy 9 bytes, stored in 12.
    Bytes file = BmpFile(3, 2, 24, {}, {{1, 1, 1, 2, 2, 2, 3, 3, 3}, {4, 4, 4, 5, 5, 5, 6, 6, 6}});
    // 14 bytes of file header and 40 of info header, then two rows of 12.
    ASSERT_EQ(file.size(), 54u + 24u);
    Decoded d = Decode(file);
    ASSERT_TRUE(d.ok);
    // The top row is stored second, so a reader that did not skip the 3 padding bytes would get
    // this pixel wrong.
    EXPECT_EQ(d.pixels[0], 1);
    EXPECT_EQ(d.pixels[3 * 4], 4);
}

TEST(BmpFile, Refusals)
{
    Bytes good = BmpFile(2, 1, 8, GreyPalette(256), {{0, 1}});
    // Overwrites bytes of a copy of the good file. The offsets are those of the BMP headers: 10
    // pixel offset, 14 header size, 18 width, 22 height, 28 bits per pixel, 30 compression, 46
    // colours used. Numbers are little-endian.
    auto with = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        Bytes f = good;
        std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
        return f;
    };
    struct Case {
        const char *what;
        Bytes file;
        // Whether the reader has stored a size by the time it refuses. The signature and the
        // compression have to be turned down before that.
        bool sizewritten;
    };
    // The case with both sides negative is -2 x -1, whose product 2 equals that of the good file,
    // so a check of the product alone would let it pass.
    const Case cases[] = {
        {"signature", with(0, {'B', 'N'}), false},
        {"compressed", with(30, {1}), false},
        {"257 colours", with(46, {0x01, 0x01}), true},
        {"16 bits per pixel", with(28, {16}), true},
        {"4-bit odd width", BmpFile(3, 1, 4, GreyPalette(16), {{0x12, 0x30}}), true},
        {"index outside the stated colours", BmpFile(2, 1, 8, GreyPalette(2), {{0, 2}}, 2), true},
        {"4-bit index outside the stated colours", BmpFile(2, 1, 4, GreyPalette(2), {{0x13}}, 2), true},
        {"negative height (top-down)", with(22, {0xFF, 0xFF, 0xFF, 0xFF}), true},
        {"negative width and height", with(18, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
        {"huge size", with(18, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0}), true},
        {"rows too large to count", [] {
             // Width 0x7F000000 and height 0x7FFFFFFF: both are positive, but three bytes per
             // pixel make a row longer than 32 bits can count.
             Bytes f = BmpFile(1, 1, 24, {}, {{1, 2, 3}});
             const unsigned char size[8] = {0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F};
             std::copy(size, size + 8, f.begin() + 18);
             return f;
         }(), true},
        {"pixel offset past the end", with(10, {0xFF, 0xFF, 0, 0}), true},
        {"12-byte core header", with(14, {12}), true},
        {"header larger than the file", with(14, {0xFF, 0xFF, 0xFF, 0x7F}), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = Decode(c.file);
        EXPECT_FALSE(d.ok);
        // A width still at -1 means that the reader wrote none.
        EXPECT_EQ(d.width != -1, c.sizewritten);
    }
}

TEST(BmpFile, EmptyPicturesDecodeAtOnce)
{
    Decoded d = Decode(BmpFile(4, 0, 24, {}, {}));
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.height, 0);
    EXPECT_TRUE(d.pixels.empty());
    // Zero width and two billion rows: nothing to walk through.
    Bytes tall = BmpFile(0, 0, 24, {}, {});
    // Bytes 22 to 25 are the height, here 0x7FFFFFFF.
    tall[22] = 0xFF;
    tall[23] = 0xFF;
    tall[24] = 0xFF;
    tall[25] = 0x7F;
    d = Decode(tall);
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0x7FFFFFFF);
}

std::vector<std::pair<const char *, Bytes>> Fixtures()
{
    // The odd width makes padding necessary: a 24-bit row has 93 bytes stored in 96, an 8-bit row
    // 31 in 32.
    Picture p = kivimg::MakePicture(31, 17, false, 9);
    std::vector<Bytes> rows24, rows8, rows4;
    for (int y = 0; y < p.height; y++) {
        Bytes r24, r8, r4;
        for (int x = 0; x < p.width; x++) {
            const unsigned char *px = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
            r24.insert(r24.end(), {px[2], px[1], px[0]});
            r8.push_back(px[0]);
        }
        // Two pixels share a byte, the left one in the high half: 0x5A and 0x3C give 0xAC. The
        // 31st pixel has no partner and is dropped, so this file is 30 wide.
        for (int x = 0; x + 1 < p.width; x += 2)
            r4.push_back(static_cast<unsigned char>((r8[x] & 15) << 4 | (r8[x + 1] & 15)));
        rows24.push_back(r24);
        rows8.push_back(r8);
        rows4.push_back(r4);
    }
    // The three colours run differently, so swapped channels show: entry 40 is blue 40, green 215,
    // red 280 & 255 = 24.
    std::vector<uint32_t> pal;
    for (uint32_t i = 0; i < 256; i++)
        pal.push_back(i | (255 - i) << 8 | (i * 7 & 255) << 16);
    std::vector<uint32_t> pal16(pal.begin(), pal.begin() + 16);
    // The longer headers move the palette and the pixels, so a reader that assumed 40 bytes would
    // read both from the wrong place.
    return {
        {"24-bit", BmpFile(31, 17, 24, {}, rows24)},
        {"8-bit", BmpFile(31, 17, 8, pal, rows8)},
        {"8-bit, 108-byte header", BmpFile(31, 17, 8, pal, rows8, 256, 108)},
        {"4-bit", BmpFile(30, 17, 4, pal16, rows4)},
        {"24-bit, 124-byte header", BmpFile(31, 17, 24, {}, rows24, 0, 124)},
    };
}

TEST(BmpCrossCheck, PixelsEqualStbImage)
{
    for (const auto &[what, file] : Fixtures()) {
        SCOPED_TRACE(what);
        Picture theirs;
        ASSERT_TRUE(kivimg::StbDecode(file, &theirs));
        Decoded d = Decode(file);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, theirs.width);
        EXPECT_EQ(d.height, theirs.height);
        // Compared as one truth value, so a failure does not print thousands of bytes.
        EXPECT_TRUE(d.pixels == theirs.pixels);
    }
}

TEST(BmpCutShort, EveryPrefixIsRefused)
{
    for (const auto &[what, file] : Fixtures()) {
        SCOPED_TRACE(what);
        // The last length is one byte short of the file. The assertion stops at the first prefix
        // that decodes and prints its length.
        for (size_t len = 0; len < file.size(); len++)
            ASSERT_FALSE(Decode(Bytes(file.begin(), file.begin() + static_cast<long>(len))).ok) << len;
    }
}

}  // namespace
