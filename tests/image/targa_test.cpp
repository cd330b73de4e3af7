/*
 * The tests here assemble Targa files in memory, decode them with ReadTargaFile and check pixels,
 * size, alpha flag and messages. Header supplies the common fields, a test adds colour-map fields
 * where it needs them, TgaFile makes the bytes, and Decode gathers the outcome in a TgaResult.
 * Tables of tiny pictures with hand-worked results cover pixel kinds, grey values, packets and
 * refusals. Larger pictures from Fixtures are then compared with stb_image and cut at each
 * possible length. Many refusal cases carry enough data for their size, so that the field under
 * test is what gets them refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "image/img_limits.h"
#include "image/img_targa.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::Picture;
using kivimg::TgaFile;
using kivimg::TgaHeader;

// The -1 values mark outputs that the decoder has not written, so a test can tell "left alone"
// from a stored 0.
struct TgaResult {
    bool ok = false;
    int width = -1;
    int height = -1;
    int hasalpha = -1;
    Bytes pixels;
};

TgaResult Decode(const Bytes &file, int form = TGA_FORM_RGBA)
{
    // An exact-size heap copy, so that a read past the end is caught.
    Bytes copy(file);
    TgaResult r;
    // Empty input goes in as a null pointer with length 0.
    unsigned char *px = ReadTargaFile(copy.empty() ? nullptr : copy.data(),
                                      static_cast<int>(copy.size()), &r.width, &r.height,
                                      &r.hasalpha, form);
    r.ok = px != nullptr;
    // The RGBA form yields 4 bytes per pixel, the grey forms 1; the size given here has to match
    // the form.
    if (px)
        r.pixels = kivimg::Adopt(px, r.width, r.height, form == TGA_FORM_RGBA ? 4 : 1).pixels;
    return r;
}

// The descriptor defaults to 0, which means bottom row first; 0x20 means top row first. The
// identification length and the colour-map fields keep TgaHeader's defaults until a caller sets
// them.
TgaHeader Header(int type, int bits, int w, int h, int descriptor = 0)
{
    TgaHeader hd;
    hd.imagetype = type;
    hd.pixelbits = bits;
    hd.width = w;
    hd.height = h;
    hd.descriptor = descriptor;
    return hd;
}

// ---- Header validation ----

struct ValidationCase {
    const char *what;
    TgaHeader header;
    size_t datalen;  // pixel bytes after the header
    bool decodes;
    // Whether width and height are reported even if decoding fails. It separates files turned down
    // on their header fields from those turned down once the size is stored.
    bool sizewritten;
};

TEST(TargaHeader, Validation)
{
    TgaHeader cmap2 = Header(2, 24, 1, 1);
    cmap2.cmaptype = 2;
    // The data length normally suffices for the picture, so that the named field decides. The
    // run-length rows hold a packet byte and one pixel: 1 + 1 bytes at 8 bits, 1 + 3 at 24. "Cut
    // short" needs 2 * 2 * 3 = 12 bytes and gets 11.
    const ValidationCase cases[] = {
        {"0x0 true colour passes", Header(2, 24, 0, 0), 0, true, true},
        {"colour-map type 2", cmap2, 3, false, false},
        {"15-bit pixels", Header(2, 15, 1, 1), 3, false, false},
        {"image type 4", Header(4, 24, 1, 1), 3, false, false},
        {"width at the size limit", Header(2, 24, IMG_MAX_SIDE, 1), IMG_MAX_SIDE * 3, true, true},
        {"width past the size limit", Header(2, 24, IMG_MAX_SIDE + 1, 1), (IMG_MAX_SIDE + 1) * 3, false, false},
        {"height past the size limit", Header(2, 24, 1, IMG_MAX_SIDE + 1), (IMG_MAX_SIDE + 1) * 3, false, false},
        {"8-bit true colour", Header(2, 8, 1, 1), 1, false, true},
        {"8-bit run-length true colour", Header(10, 8, 1, 1), 2, false, true},
        {"24-bit run-length greyscale", Header(11, 24, 1, 1), 4, false, true},
        {"cut short", Header(2, 24, 2, 2), 11, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The filler 7 also works as a packet byte: its top bit is clear, so it starts a raw
        // packet of 8 values, of which a 1 x 1 picture needs one.
        TgaResult r = Decode(TgaFile(c.header, {}, Bytes(c.datalen, 7)));
        EXPECT_EQ(r.ok, c.decodes);
        if (c.sizewritten) {
            EXPECT_EQ(r.width, c.header.width);
            EXPECT_EQ(r.height, c.header.height);
        } else {
            EXPECT_EQ(r.width, -1);
            EXPECT_EQ(r.height, -1);
        }
    }
}

// A 0 x 0 picture has no pixel bytes, so the file is exactly the 18-byte header, which the
// Validation test accepts. Dropping one byte leaves the header's length as the only thing wrong.
TEST(TargaHeader, SeventeenBytesAreNotAHeader)
{
    Bytes file = TgaFile(Header(2, 24, 0, 0), {}, {});
    file.pop_back();
    TgaResult r = Decode(file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.width, -1);
}

// The refusal comes after the size has been stored, so the caller still learns 3 x 2.
TEST(TargaHeader, VersionTwoTypesAreRefusedWithMessage)
{
    for (int type : {32, 33}) {
        kivtest::CaptureFd err(2);
        TgaResult r = Decode(TgaFile(Header(type, 8, 3, 2), {}, Bytes(6, 0)));
        EXPECT_EQ(err.Finish(), "TGA: Unsupported version\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.width, 3);
        EXPECT_EQ(r.height, 2);
    }
}

TEST(TargaHeader, GreyOnlyFormRefusesOtherTypes)
{
    // Both refused files are complete: one 24-bit pixel, and a run of one grey value (0x80, 9).
    // The form turns them down, not their data.
    EXPECT_FALSE(Decode(TgaFile(Header(2, 24, 1, 1), {}, {1, 2, 3}), TGA_FORM_GREYONLY).ok);
    EXPECT_FALSE(Decode(TgaFile(Header(11, 8, 1, 1), {}, {0x80, 9}), TGA_FORM_GREYONLY).ok);
    TgaResult r = Decode(TgaFile(Header(3, 8, 1, 1), {}, {9}), TGA_FORM_GREYONLY);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels, Bytes{9});
}

TEST(TargaHeader, IdentificationFieldIsSkipped)
{
    TgaHeader h = Header(2, 24, 1, 1);
    h.idlength = 5;
    TgaResult r = Decode(TgaFile(h, {}, {1, 2, 3}));
    ASSERT_TRUE(r.ok);
    // Pixels are stored blue, green, red, so 1, 2, 3 reads back as 3, 2, 1. Starting anywhere
    // inside the identification field would give other values.
    EXPECT_EQ(r.pixels, (Bytes{3, 2, 1, 255}));
}

// ---- Pixel kinds and orientation ----

struct PixelCase {
    const char *what;
    int type;
    int bits;
    int descriptor;
    Bytes map;
    int cmapbits;
    Bytes data;  // stored pixels of a 2 x 2 picture (or packets)
    Bytes rgba;  // expected, top row first
    // Here -1 means that the decoder must leave the flag untouched, as the grey and 24-bit
    // colour-mapped rows expect; 0 and 1 are values it stores.
    int hasalpha;
};

TEST(TargaPixels, KindsAndOrientation)
{
    // In a packet byte the top bit marks a run and the low seven bits hold the count less one:
    // 0x82 is a run of 3, 0x01 two raw values. 16-bit pixels are little-endian with 5 bits per
    // colour, so 0x7C00 is full red, and 31 << 3 gives 248 rather than 255. In the bottom-up rows
    // the first stored pixels are expected in the second half of the output.
    const PixelCase cases[] = {
        {"24-bit bottom-up", 2, 24, 0, {}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}, 0},
        {"24-bit top-down", 2, 24, 0x20, {}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}, 0},
        {"16-bit red, green, blue, white", 2, 16, 0x20, {}, 0,
         {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0xFF, 0x7F},
         {248, 0, 0, 255, 0, 248, 0, 255, 0, 0, 248, 255, 248, 248, 248, 255}, 0},
        {"32-bit keeps alpha", 2, 32, 0x20, {}, 0,
         {10, 20, 30, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {30, 20, 10, 40, 3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12}, 1},
        {"type 3 grey", 3, 8, 0x20, {}, 0, {0, 50, 100, 255},
         {0, 0, 0, 255, 50, 50, 50, 255, 100, 100, 100, 255, 255, 255, 255, 255}, -1},
        {"type 1 colour-mapped", 1, 8, 0, {1, 2, 3, 4, 5, 6}, 24, {0, 1, 1, 0},
         {6, 5, 4, 255, 3, 2, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255}, -1},
        {"type 10 raw and run across rows", 10, 24, 0x20, {}, 0,
         {0x00, 1, 2, 3, 0x82, 4, 5, 6},
         {3, 2, 1, 255, 6, 5, 4, 255, 6, 5, 4, 255, 6, 5, 4, 255}, 0},
        {"type 10 bottom-up fills rows upwards", 10, 24, 0, {}, 0,
         {0x81, 1, 2, 3, 0x81, 4, 5, 6},
         {6, 5, 4, 255, 6, 5, 4, 255, 3, 2, 1, 255, 3, 2, 1, 255}, 0},
        {"type 10 32-bit", 10, 32, 0x20, {}, 0, {0x83, 10, 20, 30, 40},
         {30, 20, 10, 40, 30, 20, 10, 40, 30, 20, 10, 40, 30, 20, 10, 40}, 1},
        {"type 10 16-bit raw", 10, 16, 0x20, {}, 0, {0x03, 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0},
         {248, 0, 0, 255, 0, 248, 0, 255, 0, 0, 248, 255, 0, 0, 0, 255}, 0},
        {"type 11 without map is a grey ramp", 11, 8, 0x20, {}, 0, {0x01, 7, 9, 0x81, 200},
         {7, 7, 7, 255, 9, 9, 9, 255, 200, 200, 200, 255, 200, 200, 200, 255}, -1},
        {"type 9 with a 24-bit map", 9, 8, 0x20, {1, 2, 3, 4, 5, 6}, 24, {0x81, 1, 0x01, 0, 1},
         {6, 5, 4, 255, 6, 5, 4, 255, 3, 2, 1, 255, 6, 5, 4, 255}, -1},
        {"type 9 with a 32-bit map has alpha", 9, 8, 0x20, {1, 2, 3, 4}, 32, {0x83, 0},
         {3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1, 4, 3, 2, 1, 4}, 1},
        {"type 10 skips its unused map", 10, 24, 0x20, {9, 9, 9}, 24, {0x83, 1, 2, 3},
         {3, 2, 1, 255, 3, 2, 1, 255, 3, 2, 1, 255, 3, 2, 1, 255}, 0},
        {"type 2 skips its map", 2, 24, 0x20, {9, 9, 9, 9, 9, 9}, 24,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TgaHeader h = Header(c.type, c.bits, 2, 2, c.descriptor);
        if (!c.map.empty()) {
            h.cmaptype = 1;
            h.cmapbits = c.cmapbits;
            // The header counts entries, not bytes: 6 map bytes at 24 bits are 6 / 3 = 2 entries.
            // The decoder needs this to find where the pixels begin.
            h.cmapcount = static_cast<int>(c.map.size() / (c.cmapbits / 8));
        }
        TgaResult r = Decode(TgaFile(h, c.map, c.data));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pixels, c.rgba);
        EXPECT_EQ(r.hasalpha, c.hasalpha);
    }
}

// ---- Grey forms ----

struct GreyCase {
    const char *what;
    int type;
    int bits;
    Bytes map;
    Bytes data;   // a 2 x 1 picture, top-down
    Bytes grey;
};

// The grey value depends on the source kind and, for packed files, on whether a pixel came from a
// raw packet or a run. The table pins those differences, so merging the code paths would change
// results.
TEST(TargaGrey, ValuesPerSource)
{
    // The cast truncates and the order of the additions is part of the result. For (30, 20, 10)
    // the sum is 11.74 + 8.97 + 1.14 = 21.85, which gives 21.
    auto luma = [](double r, double g, double b) {
        return static_cast<unsigned char>((g * 0.587 + r * 0.299) + b * 0.114);
    };
    // Same weights, but red and blue are added first. Floating-point rounding depends on the
    // order, and where the exact sum is a whole number, as for equal channels, a tiny difference
    // can move the truncated value by one.
    auto luma16 = [](double r, double g, double b) {
        return static_cast<unsigned char>((r * 0.299 + b * 0.114) + g * 0.587);
    };
    // The 0 expected for a pixel of 1, 1, 1 is no slip: the weights add up to just under 1 in
    // floating point, and truncation makes that 0. In the raw type 9 row the entry 10, 20, 31
    // averages to 61 / 3 = 20, while its luma would be 22, so the two methods can't be confused.
    // Type 1 returns the stored indices without looking them up in the map.
    const GreyCase cases[] = {
        {"24-bit", 2, 24, {}, {10, 20, 30, 200, 100, 50},
         {luma(30, 20, 10), luma(50, 100, 200)}},
        {"32-bit ignores alpha", 2, 32, {}, {10, 20, 30, 0, 1, 1, 1, 0}, {luma(30, 20, 10), 0}},
        {"16-bit", 2, 16, {}, {0x1F, 0x7C, 0xFF, 0x7F}, {luma16(248, 0, 248), luma16(248, 248, 248)}},
        {"type 3 copies bytes", 3, 8, {}, {17, 250}, {17, 250}},
        {"type 1 gives index bytes", 1, 8, {10, 20, 30, 40, 50, 60}, {1, 0}, {1, 0}},
        {"type 11 raw index is itself, run is its truncated luma", 11, 8, {}, {0x00, 1, 0x80, 1},
         {1, 0}},
        {"type 9 raw index averages its entry", 9, 8, {10, 20, 31}, {0x01, 0, 0}, {20, 20}},
        {"type 9 run takes the entry's luma", 9, 8, {10, 20, 30}, {0x81, 0}, {luma(30, 20, 10), luma(30, 20, 10)}},
        {"type 10 16-bit raw and run differ in order", 10, 16, {}, {0x00, 0x1F, 0x7C, 0x80, 0x1F, 0x7C},
         {luma16(248, 0, 248), luma(248, 0, 248)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TgaHeader h = Header(c.type, c.bits, 2, 1, 0x20);
        if (!c.map.empty()) {
            h.cmaptype = 1;
            // The maps in this table are all 24-bit, hence the division by 3 below.
            h.cmapbits = 24;
            h.cmapcount = static_cast<int>(c.map.size() / 3);
        }
        TgaResult r = Decode(TgaFile(h, c.map, c.data), TGA_FORM_GREY);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.pixels, c.grey);
    }
}

// ---- Run-length packets ----

TEST(TargaRunLength, RunContinuesOnNextRowAndTrailingDataIsIgnored)
{
    // 5 x 2, top-down: 2 raw pixels, then a run of 8 (3 on row 0, 5 on row 1),
    // then a packet that is never reached.
    Bytes data = {0x01, 1, 2, 3, 4, 5, 6, 0x87, 7, 8, 9, 0x85, 0xEE, 0xEE, 0xEE};
    // 2 + 8 pixels fill the 5 x 2 picture, so decoding has to stop on the pixel count and not on
    // the end of the data. The last packet byte announces a run of 6 that would write past the
    // picture.
    TgaResult r = Decode(TgaFile(Header(10, 24, 5, 2, 0x20), {}, data));
    ASSERT_TRUE(r.ok);
    Bytes expect = {3, 2, 1, 255, 6, 5, 4, 255};
    for (int i = 0; i < 8; i++)
        expect.insert(expect.end(), {9, 8, 7, 255});
    EXPECT_EQ(r.pixels, expect);
}

TEST(TargaRunLength, RawPacketLongerThanPictureNeedsOnlyItsPixels)
{
    // A raw packet of 4 values for a 2-pixel picture; the file ends after
    // the second value.
    TgaResult r = Decode(TgaFile(Header(11, 8, 2, 1, 0x20), {}, {0x03, 5, 6}));
    // The length check must therefore look at the 2 pixels still wanted, not at the 4 that the
    // packet announces.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels, (Bytes{5, 5, 5, 255, 6, 6, 6, 255}));
}

struct RefusalCase {
    const char *what;
    int type;
    int bits;
    int cmapcount;
    int cmapbits;
    // Map and packets share one array so that a file can also end inside its map; the separate map
    // argument of TgaFile stays empty in this test.
    Bytes data;  // map and packets of a 2 x 1 picture
};

TEST(TargaRunLength, BrokenFilesAreRefused)
{
    // Each row breaks one thing. The 257-entry map is complete and followed by two more bytes, so
    // its count is what is refused. A map of 2 entries has indices 0 and 1, so 2 and 5 lie
    // outside; in the raw case the first index is good and the second is not. The 16-bit map is
    // complete too, and its index 0 is valid.
    const RefusalCase cases[] = {
        {"cut inside a raw packet", 10, 24, 0, 0, {0x01, 1, 2, 3, 4}},
        {"cut before the run value", 10, 24, 0, 0, {0x81, 1, 2}},
        {"no packets", 11, 8, 0, 0, {}},
        {"map of 257 entries", 9, 8, 257, 24, Bytes(257 * 3 + 2, 0)},
        {"map cut short", 9, 8, 4, 24, {0x81, 0}},
        {"run index outside the map", 9, 8, 2, 24, {1, 1, 1, 2, 2, 2, 0x81, 2}},
        {"raw index outside the map", 9, 8, 2, 24, {1, 1, 1, 2, 2, 2, 0x01, 0, 5}},
        {"16-bit map on a colour-mapped file", 9, 8, 2, 16, {1, 1, 2, 2, 0x81, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TgaHeader h = Header(c.type, c.bits, 2, 1, 0x20);
        // A count of 0 stands for "no map" and leaves the header's map fields at their defaults.
        if (c.cmapcount) {
            h.cmaptype = 1;
            h.cmapcount = c.cmapcount;
            h.cmapbits = c.cmapbits;
        }
        EXPECT_FALSE(Decode(TgaFile(h, {}, c.data)).ok);
        EXPECT_FALSE(Decode(TgaFile(h, {}, c.data), TGA_FORM_GREY).ok);
    }
}

// The 16-bit map that type 9 refuses is harmless for type 11, which doesn't use it. The decoder
// still has to step over its 2 * 2 = 4 bytes, or it would take map bytes for packets.
TEST(TargaRunLength, GreyscaleWithSixteenBitMapSkipsIt)
{
    TgaHeader h = Header(11, 8, 2, 1, 0x20);
    h.cmaptype = 1;
    h.cmapcount = 2;
    h.cmapbits = 16;
    TgaResult r = Decode(TgaFile(h, {1, 1, 2, 2}, {0x81, 40}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels, (Bytes{40, 40, 40, 255, 40, 40, 40, 255}));
}

// ---- The uncompressed colour-mapped and greyscale kinds ----

TEST(TargaColourMapped, RefusalsAndMessages)
{
    struct Case {
        const char *what;
        int cmaptype, cmapcount, cmapbits, bits;
        Bytes data;
        // The exact text expected on descriptor 2; an empty string means that the file is refused
        // without a message.
        const char *message;
    };
    // The first four rows fail on the map's or the pixels' format and must say so. The last two
    // have an acceptable format but bad data: index 1 with a single entry, and one index where the
    // 2 x 1 picture needs two.
    const Case cases[] = {
        {"32-bit map", 1, 1, 32, 8, {1, 2, 3, 4, 0, 0}, "LoadGrayTGA: Strange palette type\n"},
        {"257 entries", 1, 257, 24, 8, Bytes(257 * 3 + 2, 0), "LoadGrayTGA: Strange palette type\n"},
        {"16-bit indices", 1, 1, 24, 16, {1, 2, 3, 0, 0, 0, 0}, "LoadGrayTGA: Strange palette type\n"},
        {"no map", 0, 0, 0, 8, {0, 0}, "LoadGrayTGA: Strange palette type\n"},
        {"index outside the map", 1, 1, 24, 8, {1, 2, 3, 0, 1}, ""},
        {"map inside, pixels cut", 1, 1, 24, 8, {1, 2, 3, 0}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TgaHeader h = Header(1, c.bits, 2, 1, 0x20);
        h.cmaptype = c.cmaptype;
        h.cmapcount = c.cmapcount;
        h.cmapbits = c.cmapbits;
        // The grey form hands back plain index bytes for type 1, yet it must refuse the same files
        // with the same message, an index outside the map included.
        for (int form : {TGA_FORM_RGBA, TGA_FORM_GREY}) {
            kivtest::CaptureFd err(2);
            bool ok = Decode(TgaFile(h, {}, c.data), form).ok;
            EXPECT_EQ(err.Finish(), c.message);
            EXPECT_FALSE(ok);
        }
    }
}

TEST(TargaColourMapped, GreyscaleSkipsAMapAndRefusesWidePixels)
{
    TgaHeader h = Header(3, 8, 2, 1, 0x20);
    h.cmaptype = 1;
    h.cmapcount = 1;
    h.cmapbits = 24;
    // The 3 map bytes come before the pixels and must be stepped over, although greyscale has no
    // use for them.
    TgaResult r = Decode(TgaFile(h, {9, 9, 9}, {5, 6}), TGA_FORM_GREY);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels, (Bytes{5, 6}));
    // Four data bytes are enough for two 16-bit pixels, so the pixel width is the reason for the
    // refusal.
    EXPECT_FALSE(Decode(TgaFile(Header(3, 16, 2, 1), {}, {5, 0, 6, 0})).ok);
}

TEST(TargaColourMapped, GreyEntryPointRefusesOtherTypes)
{
    // This test calls the grey reader directly with a header filled in by hand, so px holds pixel
    // bytes only. The braces zero the fields that are not set below.
    tgaheader_t h{};
    h.imagetype = 2;
    h.pixelbits = 24;
    h.width = 1;
    h.height = 1;
    unsigned char px[3] = {1, 2, 3};
    kivtest::CaptureFd err(2);
    EXPECT_EQ(ReadGreyTargaFile(px, 3, &h, 0), nullptr);
    EXPECT_EQ(err.Finish(),
              "LoadGrayTGA: Only type 1 and 3 greyscale targa images are understood.\n");
}

// ---- Cut-short files and cross-checks ----

struct FixtureCase {
    const char *what;
    Bytes file;
};

// Builds eight files for each row order. The odd size of 37 x 23 makes mistakes in row length or
// row order visible.
std::vector<FixtureCase> Fixtures()
{
    Picture colour = kivimg::MakePicture(37, 23, false, 3);
    Picture alpha = kivimg::MakePicture(37, 23, true, 4);
    std::vector<FixtureCase> out;
    for (bool top : {false, true}) {
        // Bit 0x20 marks the top row as first and has to agree with the order TgaStoreRows is
        // asked for. The 32-bit files also set the low bits to 8, the number of alpha bits per
        // pixel.
        int desc = top ? 0x20 : 0;
        Bytes rows24 = kivimg::TgaStoreRows(colour, 24, top);
        Bytes rows32 = kivimg::TgaStoreRows(alpha, 32, top);
        Bytes grey = kivimg::TgaStoreRows(colour, 8, top);
        out.push_back({"type 2, 24-bit", TgaFile(Header(2, 24, 37, 23, desc), {}, rows24)});
        out.push_back({"type 2, 32-bit", TgaFile(Header(2, 32, 37, 23, desc | 8), {}, rows32)});
        out.push_back({"type 3", TgaFile(Header(3, 8, 37, 23, desc), {}, grey)});
        out.push_back({"type 10, 24-bit",
                       TgaFile(Header(10, 24, 37, 23, desc), {}, kivimg::TgaRunLength(rows24, 3))});
        out.push_back({"type 10, 32-bit",
                       TgaFile(Header(10, 32, 37, 23, desc | 8), {}, kivimg::TgaRunLength(rows32, 4))});
        out.push_back({"type 11", TgaFile(Header(11, 8, 37, 23, desc), {}, kivimg::TgaRunLength(grey, 1))});
        // Colour-mapped: indices into a 256-entry map.
        Bytes map;
        // With 256 entries any grey byte is a valid index, so the grey rows can double as indices.
        // The third byte wraps (i = 100 gives 300, stored as 44), but the first is i itself, so no
        // two entries are equal.
        for (int i = 0; i < 256; i++)
            map.insert(map.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
                                   static_cast<unsigned char>(i * 3)});
        TgaHeader mapped = Header(1, 8, 37, 23, desc);
        mapped.cmaptype = 1;
        mapped.cmapcount = 256;
        mapped.cmapbits = 24;
        out.push_back({"type 1", TgaFile(mapped, map, grey)});
        // Only the type changes; the map fields set above hold for the run-length file as well.
        mapped.imagetype = 9;
        out.push_back({"type 9", TgaFile(mapped, map, kivimg::TgaRunLength(grey, 1))});
    }
    return out;
}

TEST(TargaCrossCheck, PixelsEqualStbImage)
{
    for (const auto &f : Fixtures()) {
        SCOPED_TRACE(f.what);
        Picture theirs;
        ASSERT_TRUE(kivimg::StbDecode(f.file, &theirs));
        TgaResult r = Decode(f.file);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.width, theirs.width);
        EXPECT_EQ(r.height, theirs.height);
        // Compared as a plain truth value, so a mismatch doesn't print thousands of bytes.
        EXPECT_TRUE(r.pixels == theirs.pixels);
    }
}

// The lengths stop one short of the full file, so the last byte of each fixture must be needed.
// Both forms are tried, as they can differ in how they read the pixels.
TEST(TargaCutShort, EveryPrefixIsRefused)
{
    for (const auto &f : Fixtures()) {
        SCOPED_TRACE(f.what);
        for (size_t len = 0; len < f.file.size(); len++) {
            Bytes prefix(f.file.begin(), f.file.begin() + static_cast<long>(len));
            for (int form : {TGA_FORM_RGBA, TGA_FORM_GREY}) {
                if (Decode(prefix, form).ok) {
                    ADD_FAILURE() << "prefix of " << len << " bytes decoded";
                    // Leaves at the first prefix that decodes; the longer ones would probably add
                    // a long list of the same failure.
                    return;
                }
            }
        }
    }
}

}  // namespace
