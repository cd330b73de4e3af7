/*
 * Checks the tokenizer COM_ParseType and the helpers COM_TrimString and COM_SkipPath. ParseAll
 * feeds each returned position into the next call until it gets null, so a row of the first table
 * describes a whole token sequence. The tests after that table make single calls, to pin down the
 * returned positions and what is written to very small buffers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/com_parse.h"

namespace {

struct Token {
    std::string text;
    int kind;
};

// Runs the tokenizer over the whole text, collecting every token.
std::vector<Token> ParseAll(const char *text, int outlen = 256)
{
    std::vector<Token> tokens;
    // At least one byte is allocated so that data() points at real storage even for an outlen of
    // zero or less; the tokenizer still receives outlen itself.
    std::vector<char> out(outlen > 0 ? outlen : 1);
    const char *pos = text;
    // The bound ends the loop when a call returns its own start, as a word does with a one-byte
    // buffer.
    for (int guard = 0; guard < 1000; guard++) {
        int kind = -1;
        pos = COM_ParseType(pos, out.data(), outlen, &kind);
        // Null marks the end, not a position at the terminator: after the last token the position
        // is still non-null, and only the following call returns null with empty output.
        if (!pos) {
            EXPECT_EQ(kind, TOKEN_END);
            EXPECT_STREQ(out.data(), "");
            break;
        }
        // The text is copied into a std::string here, because the next call overwrites out.
        tokens.push_back({out.data(), kind});
    }
    return tokens;
}

// outlen counts the terminator, so 4 leaves room for three characters. The name becomes part of
// the test's name and may hold only letters, digits and underscores.
struct ParseCase {
    const char *name;
    const char *text;
    int outlen;
    std::vector<Token> expect;
};

class ParseTypeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTypeTest, Tokens)
{
    const ParseCase &c = GetParam();
    std::vector<Token> got = ParseAll(c.text, c.outlen);
    // This must be an ASSERT: the loop below indexes both vectors by the size of got.
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].text, c.expect[i].text) << "token " << i;
        EXPECT_EQ(got[i].kind, c.expect[i].kind) << "token " << i;
    }
}

constexpr int Q = TOKEN_QUOTED;
constexpr int W = TOKEN_WORD;

// A token that is cut goes on in the next call, without memory of the quotes. QuotedCutToBuffer
// with outlen 4 first gives the quoted abc, then def as a plain word, and then the closing quote
// opens a new quoted token that is empty. Literals such as "ab\xc3""cd" are split because the
// letters c and d would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTypeTest,
    ::testing::Values(
        ParseCase{"Empty", "", 256, {}},
        ParseCase{"OnlySeparators", " \t\r\n ", 256, {}},
        ParseCase{"LineCommentThenWord", "   // note\nword", 256, {{"word", W}}},
        ParseCase{"LineCommentToEnd", "a // b c", 256, {{"a", W}}},
        ParseCase{"BlockCommentThenQuoted", "/*x*/\"a b\" next", 256, {{"a b", Q}, {"next", W}}},
        ParseCase{"UnclosedBlockComment", "/* never closed", 256, {}},
        ParseCase{"BlockCommentNeedsOwnStar", "/*/ x */y", 256, {{"y", W}}},
        ParseCase{"SlashLetterIsWord", "/abc def", 256, {{"/abc", W}, {"def", W}}},
        ParseCase{"SlashesInsideWord", "a//b c", 256, {{"a//b", W}, {"c", W}}},
        ParseCase{"QuoteInsideWord", "ab\"cd ef", 256, {{"ab\"cd", W}, {"ef", W}}},
        ParseCase{"EmptyQuoted", "\"\"x", 256, {{"", Q}, {"x", W}}},
        ParseCase{"QuotedKeepsSeparators", "\"a\tb\x80 c\"", 256, {{"a\tb\x80 c", Q}}},
        ParseCase{"HighByteSplitsWords", "ab\xc3""cd", 256, {{"ab", W}, {"cd", W}}},
        ParseCase{"UnterminatedQuoted", "\"open to the end", 256, {{"open to the end", Q}}},
        ParseCase{"WordCutToBuffer", "abcdef", 4, {{"abc", W}, {"def", W}}},
        ParseCase{"QuotedCutToBuffer", "\"abcdef\"", 4, {{"abc", Q}, {"def", W}, {"", Q}}},
        ParseCase{"ControlBytesSeparate", "a\x01" "b\x1f" "c", 256, {{"a", W}, {"b", W}, {"c", W}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ParseTypeTest, NullTextGivesNullAndEmptyOutput)
{
    char out[8] = "junk";
    int kind = 0;
    EXPECT_EQ(COM_ParseType(nullptr, out, sizeof(out), &kind), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(kind, TOKEN_END);
}

TEST(ParseTypeTest, PositionsAfterTokens)
{
    char out[256];
    const char *text = "\"\"rest";
    // Both quotes are consumed although the token is empty, so the position is at the r. The kind
    // pointer may be null.
    EXPECT_EQ(COM_ParseType(text, out, sizeof(out), nullptr), text + 2);

    const char *word = "  word tail";
    // Two blanks and four letters make 6; the blank that ends the word is not consumed.
    EXPECT_EQ(COM_ParseType(word, out, sizeof(out), nullptr), word + 6);

    const char *open = "\"abc";
    const char *end = COM_ParseType(open, out, sizeof(out), nullptr);
    // One quote and three letters make 4, which is the terminator itself and not the byte after
    // it, so the next call can read it and return null.
    EXPECT_EQ(end, open + 4);
    EXPECT_EQ(COM_ParseType(end, out, sizeof(out), nullptr), nullptr);
}

TEST(ParseTypeTest, TinyDestinationCopiesNothing)
{
    char out[1] = {'X'};
    int kind = 0;
    const char *word = "abc";
    // With room for the terminator only, the word is not consumed and its start comes back, so a
    // caller that loops with such a buffer makes no progress on it. The quoted text below gets
    // past its opening quote only.
    EXPECT_EQ(COM_ParseType(word, out, 1, &kind), word);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(kind, TOKEN_WORD);

    const char *quoted = "\"abc\"";
    EXPECT_EQ(COM_ParseType(quoted, out, 1, &kind), quoted + 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(kind, TOKEN_QUOTED);
}

TEST(ParseTypeTest, NeverWritesPastDestination)
{
    // The buffer is larger than the size passed: bytes 0 to 2 take abc, byte 3 the terminator, and
    // byte 4 must keep its X.
    char buf[6];
    memset(buf, 'X', sizeof(buf));
    COM_ParseType("abcdefghij", buf, 4, nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'X');
    memset(buf, 'X', sizeof(buf));
    COM_ParseType("\"abcdefghij\"", buf, 4, nullptr);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'X');
}

struct TrimCase {
    const char *name;
    const char *src;
    int size;
    const char *expect;
};

class TrimStringTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimStringTest, FirstWord)
{
    const TrimCase &c = GetParam();
    char dest[32];
    memset(dest, 'X', sizeof(dest));
    EXPECT_EQ(COM_TrimString(c.src, dest, c.size), dest);
    EXPECT_STREQ(dest, c.expect);
    // The byte after the terminator must be untouched. The index stays inside dest only while the
    // expected text is shorter than 31 characters.
    EXPECT_EQ(dest[strlen(c.expect) + 1], 'X');
}

// Leading blanks are skipped but a high byte is not: in HighByteFirst it ends the word before any
// character is copied, giving an empty result.
INSTANTIATE_TEST_SUITE_P(Cases, TrimStringTest,
                         ::testing::Values(TrimCase{"SizeOne", "word", 1, ""},
                                           TrimCase{"TwoWords", "  first second", 32, "first"},
                                           TrimCase{"HighByteFirst", " \xe9t\xe9", 32, ""},
                                           TrimCase{"HighByteEndsWord", "ab\xe9" "cd", 32, "ab"},
                                           TrimCase{"MediaTypeWithParameter", " text/html; charset=utf-8", 32,
                                                    "text/html;"},
                                           TrimCase{"CutToSize", "abcdefgh", 5, "abcd"},
                                           TrimCase{"OnlyBlanks", " \t\r\n", 32, ""},
                                           TrimCase{"Empty", "", 32, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TrimStringTest, SizeZeroWritesNothing)
{
    // With size 0 there is no room even for a terminator, so dest stays unterminated and only its
    // bytes can be compared.
    char dest[2] = {'X', 'X'};
    COM_TrimString("word", dest, 0);
    EXPECT_EQ(dest[0], 'X');
}

TEST(SkipPathTest, LastComponent)
{
    EXPECT_STREQ(COM_SkipPath("/a/b/c.txt"), "c.txt");
    EXPECT_STREQ(COM_SkipPath("a\\b\\c"), "c");
    EXPECT_STREQ(COM_SkipPath("plain"), "plain");
    EXPECT_STREQ(COM_SkipPath("dir/"), "");
}

}  // namespace
