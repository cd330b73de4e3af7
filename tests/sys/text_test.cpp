/*
 * Checks the bounded copy Q_strncpyz and the bounded formatter Q_snprintfz. Destinations are
 * mostly filled with X beforehand, so that a write behind the terminator shows up as a changed
 * byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/q_string.h"

namespace {

struct CopyCase {
    const char *name;
    const char *src;
    int size;
    const char *expect;  // null: destination untouched
};

class StrncpyzTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(StrncpyzTest, CutsAndTerminates)
{
    const CopyCase &c = GetParam();
    char dest[16];
    memset(dest, 'X', sizeof(dest));
    Q_strncpyz(dest, c.src, c.size);
    // Sizes of zero or less leave no room for a terminator, so all 16 bytes must still be X. The
    // return keeps the null expect away from strlen below.
    if (!c.expect) {
        for (char ch : dest)
            EXPECT_EQ(ch, 'X');
        return;
    }
    EXPECT_STREQ(dest, c.expect);
    // Nothing beyond the terminator is written.
    for (size_t i = strlen(c.expect) + 1; i < sizeof(dest); i++)
        EXPECT_EQ(dest[i], 'X') << "byte " << i;
}

// The size includes the terminator: with 8, seven letters fit whole and an eighth is dropped.
INSTANTIATE_TEST_SUITE_P(Cases, StrncpyzTest,
                         ::testing::Values(CopyCase{"SizeZero", "abc", 0, nullptr},
                                           CopyCase{"SizeNegative", "abc", -5, nullptr},
                                           CopyCase{"SizeOne", "abc", 1, ""},
                                           CopyCase{"Fits", "abc", 8, "abc"},
                                           CopyCase{"ExactFit", "abcdefg", 8, "abcdefg"},
                                           CopyCase{"OneTooLong", "abcdefgh", 8, "abcdefg"},
                                           CopyCase{"MuchTooLong", "abcdefghijklmnopqrstuvwxyz", 8, "abcdefg"},
                                           CopyCase{"Empty", "", 8, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SnprintfzTest, CutsToSizeAndReportsFullLength)
{
    char dest[8];
    memset(dest, 'X', sizeof(dest));
    // The full text abcd-1234 has 9 characters, and 9 is returned although size 6 keeps only five
    // of them plus the terminator. A result not below the size therefore tells the caller that the
    // text was cut.
    int n = Q_snprintfz(dest, 6, "%s-%d", "abcd", 1234);
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(dest, "abcd-");
    EXPECT_EQ(dest[6], 'X');
}

TEST(SnprintfzTest, SizeOneGivesEmptyText)
{
    char dest[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(Q_snprintfz(dest, 1, "hello"), 5);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(dest[1], 'X');
}

TEST(SnprintfzTest, FitsWhole)
{
    char dest[32];
    EXPECT_EQ(Q_snprintfz(dest, sizeof(dest), "%i %s", 42, "x"), 4);
    EXPECT_STREQ(dest, "42 x");
}

}  // namespace
