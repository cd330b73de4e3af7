// Both compressions of SHA-256, the portable one and the one on the SHA
// extensions, against the published vectors and against each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "plugin/plug_sha256.h"
#include "sha256_vectors.h"

namespace {

struct Compression {
    const char *name;
    sha256blocks_t blocks;
};

std::vector<Compression> Available()
{
    std::vector<Compression> all = {{"portable", Digest_Sha256BlocksPortable}};
    if (Digest_Sha256HasShaExtensions())
        all.push_back({"SHA extensions", Digest_Sha256BlocksShaNi});
    return all;
}

// The digest of data fed in pieces of the given sizes (cycled), in hex.
std::string Hex(sha256blocks_t blocks, const std::string &data, const std::vector<size_t> &pieces = {})
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    sha.blocks = blocks;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); i++) {
        size_t n = pieces.empty() ? data.size() : std::min(pieces[i % pieces.size()], data.size() - at);
        Digest_Sha256Update(&sha, data.data() + at, n);
        at += n;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    Digest_Sha256Final(&sha, digest);
    std::string hex;
    char two[3];
    for (uint8_t b : digest) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

// The published vectors (sha256_vectors.h).
TEST(Sha256CompressionTest, PublishedVectors)
{
    for (const Compression &c : Available()) {
        for (const auto &[message, digest] : kivtest::Sha256Vectors()) {
            EXPECT_EQ(Hex(c.blocks, message), digest) << c.name << ", " << message.size() << " bytes";
            EXPECT_EQ(Hex(c.blocks, message, {1, 63, 64, 65, 127}), digest) << c.name << ", in pieces";
        }
    }
}

// Random data of random lengths (around every block boundary, and long),
// fed in random pieces: the compressions agree on every digest.
TEST(Sha256CompressionTest, CompressionsAgreeOnRandomData)
{
    if (!Digest_Sha256HasShaExtensions())
        GTEST_SKIP() << "this processor has no SHA extensions";
    std::mt19937 random(20261221);
    for (int round = 0; round < 300; round++) {
        size_t length = round < 200 ? static_cast<size_t>(round) : random() % 100000;
        std::string data(length, '\0');
        for (char &ch : data)
            ch = static_cast<char>(random());
        std::vector<size_t> pieces;
        for (int i = 0; i < 8; i++)
            pieces.push_back(1 + random() % 300);
        std::string portable = Hex(Digest_Sha256BlocksPortable, data, pieces);
        EXPECT_EQ(Hex(Digest_Sha256BlocksShaNi, data), portable) << length << " bytes";
        EXPECT_EQ(Hex(Digest_Sha256BlocksShaNi, data, pieces), portable) << length << " bytes, in pieces";
    }
}

// A digest started without a choice of its own takes the extensions where
// the processor has them.
TEST(Sha256CompressionTest, InitChoosesByTheProcessor)
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    EXPECT_EQ(sha.blocks, Digest_Sha256HasShaExtensions() ? Digest_Sha256BlocksShaNi : Digest_Sha256BlocksPortable);
}

}  // namespace
