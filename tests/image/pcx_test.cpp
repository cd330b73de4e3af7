/*
 * Tests the three PCX readers: ReadPCXFile, which gives RGBA, ReadPCXData, which gives bare
 * indices, and ReadPCXPalette. Files are put together from PcxFile with hand-written row bytes or
 * the output of PcxEncode, and single header bytes are then changed for the refusals. Palette and
 * Entry use the same formula, so the expected RGBA of an index can be worked out without reading
 * the file. Messages on file descriptor 2 are compared as exact text where they are part of the
 * result.
 */
#include <gtest/gtest.h>

#include "image/img_pcx.h"
#include "image_fixtures.h"
#include "test_support.h"

namespace {

using kivimg::Bytes;
using kivimg::PcxFile;

// Red equals the index, so no two entries are alike and a wrong index shows up in the pixels.
Bytes Palette()
{
    Bytes pal(768);
    for (int i = 0; i < 256; i++) {
        pal[i * 3] = static_cast<unsigned char>(i);
        pal[i * 3 + 1] = static_cast<unsigned char>(255 - i);
        pal[i * 3 + 2] = static_cast<unsigned char>(i ^ 0x5A);
    }
    return pal;
}

// Must stay in step with Palette. Index 7 gives 7, 248, 93 and the alpha.
Bytes Entry(int i, int alpha = 255)
{
    return {static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i),
            static_cast<unsigned char>(i ^ 0x5A), static_cast<unsigned char>(alpha)};
}

using kivimg::Decoded;

Decoded Decode(const Bytes &file)
{
    return kivimg::DecodeCopy(file, ReadPCXFile);
}

// rgba stays empty for rows that must be refused, as it is compared only when decodes is true.
struct RowCase {
    const char *what;
    Bytes encoded;  // one row of width 4
    bool decodes;
    Bytes rgba;
};

TEST(PcxFile, RunLengthRows)
{
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes e7 = Entry(7);
    Bytes clear = {0, 0, 0, 0};
    // A byte from 0xC0 up carries a count in its low six bits: C4 07 is four times index 7. C0 is
    // a count of zero, so its value byte is read and dropped. Index 192 can only be stored with a
    // count before it, as C1 C0.
    const RowCase cases[] = {
        {"run of 4 fills the row", {0xC4, 0x07}, true, cat({e7, e7, e7, e7})},
        {"run of 5 passes the row end", {0xC5, 0x07}, false, {}},
        {"runs of index 255 are transparent", {0xC2, 0xFF, 0xC1, 0xFE, 0x07}, true,
         cat({clear, clear, Entry(254), e7})},
        {"empty run writes nothing", {0xC0, 0x33, 0x01, 0x02, 0x03, 0x04}, true,
         cat({Entry(1), Entry(2), Entry(3), Entry(4)})},
        {"single values up to 191", {0xBF, 0x00, 0xC1, 0xC0, 0x10}, true,
         cat({Entry(191), Entry(0), Entry(192), Entry(16)})},
        {"cut inside the row", {0x01, 0x02}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::CaptureFd err(2);
        Decoded d = Decode(PcxFile(4, 1, c.encoded, Palette()));
        std::string text = err.Finish();
        EXPECT_EQ(d.ok, c.decodes);
        // The size is expected for corrupt rows too, so the decoder must report it before it
        // decodes them.
        EXPECT_EQ(d.width, 4);
        EXPECT_EQ(d.height, 1);
        if (c.decodes) {
            EXPECT_EQ(d.pixels, c.rgba);
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text, "corrupt pcx\n");
        }
    }
}

TEST(PcxFile, SizeLimitsAndHeader)
{
    struct Case {
        const char *what;
        int width, height;
        bool decodes;
    };
    // Height 0 and width 0 are stored as a last row or column of 0xFFFF, and both are expected to
    // give a result rather than null.
    const Case cases[] = {
        {"1023 x 1", 1023, 1, true},  {"1024 wide", 1024, 1, false},
        {"1024 high", 1, 1024, false}, {"no rows", 5, 0, true},
        {"zero width", 0, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes idx(static_cast<size_t>(c.width) * c.height, 3);
        Decoded d = Decode(PcxFile(c.width, c.height, kivimg::PcxEncode(idx, c.width, c.height), Palette()));
        EXPECT_EQ(d.ok, c.decodes);
    }
    // An inverted rectangle: xmin above xmax.
    Bytes file = PcxFile(4, 1, {0xC4, 1}, Palette());
    // Byte 4 is the low byte of xmin; 9 lies above the stored xmax of 3.
    file[4] = 9;
    EXPECT_FALSE(Decode(file).ok);

    Bytes bad = PcxFile(4, 1, {0xC4, 1}, Palette());
    bad[1] = 3;  // version 3
    EXPECT_FALSE(Decode(bad).ok);
    // One byte less than the 128-byte header.
    Bytes tiny(127, 0);
    EXPECT_FALSE(Decode(tiny).ok);
}

TEST(PcxFile, LargeFileMatchesItsIndices)
{
    // The largest picture accepted, 1023 each way. Its indices come in runs of seven, which the
    // encoder breaks at row ends.
    Bytes idx(1023 * 1023);
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = static_cast<unsigned char>((i / 7) % 255);  // no 255: it would be transparent
    Decoded d = Decode(PcxFile(1023, 1023, kivimg::PcxEncode(idx, 1023, 1023), Palette()));
    ASSERT_TRUE(d.ok);
    // Checks 256 pixels spread over the picture instead of the whole million.
    for (size_t i = 0; i < idx.size(); i += 4099) {
        Bytes want = Entry(idx[i]);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), d.pixels.begin() + static_cast<long>(i * 4)));
    }
}

TEST(PcxFile, PrefixesDecodeOnlyWithRowsAndPalette)
{
    // The palette is always the last 768 bytes, so a prefix decodes exactly
    // when it still holds the header, all encoded rows and 768 bytes more.
    Bytes idx(9 * 7);
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = static_cast<unsigned char>(i % 3 ? 200 : i);
    // Each row has three single values and three pairs of 200, nine bytes in all, so encoded is 63
    // bytes long. The loop therefore expects only the lengths 959 and 960 to decode. At 959 the
    // last palette byte is gone, and the 0x0C marker counts as one of the 768.
    Bytes encoded = kivimg::PcxEncode(idx, 9, 7);
    Bytes file = PcxFile(9, 7, encoded, Palette());
    for (size_t len = 0; len <= file.size(); len++) {
        kivtest::CaptureFd err(2);
        bool ok = Decode(Bytes(file.begin(), file.begin() + static_cast<long>(len))).ok;
        err.Finish();
        ASSERT_EQ(ok, len >= 128 + encoded.size() + 768) << len;
    }
}

TEST(PcxData, IndicesOfTheRequestedRows)
{
    Bytes idx(6 * 10);
    // Values wrap at 256, and neighbours always differ, so no runs arise.
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = static_cast<unsigned char>(i * 5);
    Bytes file = PcxFile(6, 10, kivimg::PcxEncode(idx, 6, 10), Palette());

    Bytes out(6 * 8, 0xEE);
    // Asking for fewer rows than the file holds is allowed; the width has to match exactly, as the
    // cases below show.
    EXPECT_EQ(ReadPCXData(file.data(), static_cast<int>(file.size()), 6, 8, out.data()), out.data());
    EXPECT_EQ(out, Bytes(idx.begin(), idx.begin() + 48));

    struct Case {
        const char *what;
        int width, height;
    };
    for (const Case &c : {Case{"one row too many", 6, 11}, Case{"other width", 5, 8}}) {
        SCOPED_TRACE(c.what);
        Bytes buf(static_cast<size_t>(c.width) * c.height);
        kivtest::CaptureFd err(2);
        EXPECT_EQ(ReadPCXData(file.data(), static_cast<int>(file.size()), c.width, c.height, buf.data()),
                  nullptr);
        EXPECT_EQ(err.Finish(), "unsupported pcx size\n");
    }

    // The first row is a full run of four. The second starts with a run of five, which passes the
    // row end and is refused before any of it is written.
    Bytes corrupt = PcxFile(4, 2, {0xC4, 1, 0xC5, 2}, Palette());
    Bytes buf(8, 0xEE);
    kivtest::CaptureFd err(2);
    EXPECT_EQ(ReadPCXData(corrupt.data(), static_cast<int>(corrupt.size()), 4, 2, buf.data()), nullptr);
    EXPECT_EQ(err.Finish(), "corrupt pcx\n");
    EXPECT_EQ(buf, (Bytes{1, 1, 1, 1, 0xEE, 0xEE, 0xEE, 0xEE}));  // rows written so far stay

    // Cut short: the data ends inside the rows.
    Bytes cut(file.begin(), file.begin() + 140);
    Bytes buf2(6 * 10);
    kivtest::CaptureFd err2(2);
    EXPECT_EQ(ReadPCXData(cut.data(), static_cast<int>(cut.size()), 6, 10, buf2.data()), nullptr);
    EXPECT_EQ(err2.Finish(), "corrupt pcx\n");
}

TEST(PcxPalette, CopiesTheLast768Bytes)
{
    Bytes file = PcxFile(4, 1, {0xC4, 1}, Palette());
    Bytes out(768);
    EXPECT_EQ(ReadPCXPalette(file.data(), static_cast<int>(file.size()), out.data()), out.data());
    EXPECT_EQ(out, Palette());

    // The stored xmax is checked, not the size: xmin 1, xmax 1024 is refused.
    Bytes wide = file;
    // The low byte comes first, so 00 04 is 0x0400 = 1024.
    wide[4] = 1;
    wide[8] = 0x00;
    wide[9] = 0x04;
    EXPECT_EQ(ReadPCXPalette(wide.data(), static_cast<int>(wide.size()), out.data()), nullptr);
    // Too short to hold both header and palette.
    Bytes shortfile(128 + 767, 0);
    // The header is a good one, so only the length, one byte under 128 + 768, can cause the
    // refusal.
    std::copy(file.begin(), file.begin() + 128, shortfile.begin());
    EXPECT_EQ(ReadPCXPalette(shortfile.data(), static_cast<int>(shortfile.size()), out.data()), nullptr);
}

}  // namespace
