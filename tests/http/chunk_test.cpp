/*
 * Checks the decoder of chunked HTTP bodies by feeding it encoded text and comparing the decoded
 * bytes and the state it stops in. Tables fix the results for whole and cut-short bodies, then the
 * same text is cut at many places to show that the borders between receives change nothing. The
 * last tests pin down the limits on chunk sizes and line lengths. Each decode starts from a fresh
 * connection, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chunk_feeder.h"
#include "http/http_conn.h"
#include "script_server.h"

namespace {

// An empty list of cuts feeds everything at once. Cuts must ascend and stay within the text, as
// the feeder subtracts unsigned offsets.
kivtest::Decoded Decode(const std::string &encoded, const std::vector<size_t> &cuts)
{
    kivtest::Decoded d = kivtest::DecodeInPieces(encoded, cuts);
    EXPECT_FALSE(d.overran);
    return d;
}

TEST(ChunkTest, DecodesWholeBodies)
{
    struct {
        const char *name;
        std::string encoded;
        std::string body;
        int state;
    } cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", CHUNK_DONE},
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", CHUNK_DONE},
        {"upper hex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", CHUNK_DONE},
        {"extension", "5;name=val\r\nhello\r\n0\r\n\r\n", "hello", CHUNK_DONE},
        {"blanks first", " \t5\r\nhello\r\n0\r\n\r\n", "hello", CHUNK_DONE},
        {"bare line feeds", "5\nhello\n0\n\n", "hello", CHUNK_DONE},
        {"no final blank line", "5\r\nhello\r\n0\r\n", "hello", CHUNK_TRAILER},
        // Trailers are dropped; those starting with hex letters are not sizes.
        {"trailers", "5\r\nhello\r\n0\r\nExpires: x\r\nDigest: y\r\n\r\n", "hello", CHUNK_DONE},
        {"bytes after the end", "2\r\nhi\r\n0\r\n\r\n5\r\nmore!\r\n", "hi", CHUNK_DONE},
        {"digitless size line", "\r\nzz\r\n2\r\nhi\r\n0\r\n\r\n", "hi", CHUNK_DONE},
        {"junk after data", "2\r\nhiXY\r\n1\r\n!\r\n0\r\n\r\n", "hi!", CHUNK_DONE},
        {"binary data", std::string("3\r\n\0\n\r\r\n0\r\n\r\n", 13), std::string("\0\n\r", 3), CHUNK_DONE},
    };
    for (const auto &c : cases) {
        kivtest::Decoded d = Decode(c.encoded, {});
        EXPECT_EQ(d.body, c.body) << c.name;
        EXPECT_EQ(d.state, c.state) << c.name;
        EXPECT_FALSE(d.refused) << c.name;
    }
}

// An unfinished body is told by its state, not by a refusal. Size a is 10, so after hello 5 bytes
// are still due. A size line without its line feed is not yet read, so the last two cases end
// alike.
TEST(ChunkTest, CutShortBodiesShowWhereTheyStopped)
{
    struct {
        const char *name;
        std::string encoded;
        std::string body;
        int state;
        uint64_t chunkleft;
    } cases[] = {
        {"inside data", "a\r\nhello", "hello", CHUNK_DATA, 5},
        {"after data", "5\r\nhello", "hello", CHUNK_DATAEND, 0},
        {"between chunks", "5\r\nhello\r\n", "hello", CHUNK_SIZE, 0},
        {"inside a size line", "5\r\nhello\r\n1", "hello", CHUNK_SIZE, 0},
    };
    for (const auto &c : cases) {
        kivtest::Decoded d = Decode(c.encoded, {});
        EXPECT_EQ(d.body, c.body) << c.name;
        EXPECT_EQ(d.state, c.state) << c.name;
        EXPECT_EQ(d.chunkleft, c.chunkleft) << c.name;
    }
}

// The chunk of size E, 14 bytes, holds line ends of its own, which must pass as data.
TEST(ChunkTest, EverySplitGivesTheSameResult)
{
    std::string encoded = "4;x=y\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: 1\r\n\r\n";
    kivtest::Decoded whole = Decode(encoded, {});
    ASSERT_EQ(whole.body, "Wikipedia in\r\n\r\nchunks.");
    for (size_t a = 1; a < encoded.size(); a++) {
        // Starting b at a includes empty pieces, so the decoder is also called with nothing new.
        // The 59 encoded bytes give 1711 pairs.
        for (size_t b = a; b < encoded.size(); b++) {
            kivtest::Decoded split = Decode(encoded, {a, b});
            ASSERT_EQ(split.body, whole.body) << a << " " << b;
            ASSERT_EQ(split.state, whole.state) << a << " " << b;
        }
    }
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < encoded.size(); i++)
        bytewise.push_back(i);
    EXPECT_EQ(Decode(encoded, bytewise).body, whole.body);
}

TEST(ChunkTest, RandomBodiesInRandomPieces)
{
    // The fixed seed makes each run the same, so a failing round can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        std::string body = kivtest::Pattern(rng() % 20000);
        std::string encoded = kivtest::Chunked(body, 1 + rng() % 3000);
        std::vector<size_t> cuts;
        // The added 1 keeps the loop moving; pieces are 1 to 700 bytes, though the first may be
        // empty.
        for (size_t pos = rng() % 700; pos < encoded.size(); pos += 1 + rng() % 700)
            cuts.push_back(pos);
        kivtest::Decoded d = Decode(encoded, cuts);
        ASSERT_EQ(d.body, body) << round;
        ASSERT_EQ(d.state, CHUNK_DONE) << round;
    }
}

// The 24 digits exceed 64 bits, and the size stops at the maximum instead of wrapping. The 3 bytes
// of data are then taken off it.
TEST(ChunkTest, HugeSizesSaturate)
{
    kivtest::Decoded d = Decode("FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc", {});
    EXPECT_EQ(d.state, CHUNK_DATA);
    EXPECT_EQ(d.chunkleft, UINT64_MAX - 3);
}

TEST(ChunkTest, RefusesALineThatNeverEnds)
{
    // Only the unfinished line counts towards the limit, not the chunk before it. Exactly the
    // limit is still accepted; one byte more is refused.
    std::string longline = "5\r\nhello\r\n" + std::string(HTTP_MAX_CHUNK_LINE, '1');
    EXPECT_FALSE(Decode(longline, {}).refused);
    EXPECT_TRUE(Decode(longline + "1", {}).refused);
    // Skipped bytes after a chunk's data are not held, so they are not refused.
    EXPECT_FALSE(Decode("1\r\nx" + std::string(3 * HTTP_MAX_CHUNK_LINE, 'j'), {}).refused);
}

}  // namespace
