#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/cookies.h"

namespace {

class CookieTest : public ::testing::Test {
protected:
    void SetUp() override { Cookie_Monster(); }
    void TearDown() override { Cookie_Monster(); }

    static std::string Header(const char *host, int secure = 0, size_t size = 8192)
    {
        std::vector<char> buf(size, 'X');
        Cookie_Regurgitate(host, secure, buf.data(), size);
        return std::string(buf.data());
    }
    // Feeds one Set-Cookie value as the response reader does, in a writable
    // buffer with a line end after it.
    static void Parse(const char *host, const std::string &value)
    {
        std::string line = value + "\r\n";
        Cookie_Parse(host, 0, line.data(), line.data() + value.size());
    }
};

TEST_F(CookieTest, NewValueReplacesAndMovesToTheHead)
{
    Cookie_Feed("h", 0, "a", "1");
    Cookie_Feed("h", 0, "b", "2");
    EXPECT_EQ(Header("h"), "Cookie: b=2; a=1\r\n");
    Cookie_Feed("h", 0, "a", "3");
    EXPECT_EQ(Header("h"), "Cookie: a=3; b=2\r\n");
    ASSERT_NE(cookies, nullptr);
    EXPECT_STREQ(cookies->name, "a");
    EXPECT_EQ(cookies->next->next, nullptr);
}

TEST_F(CookieTest, EmptyOrNullValueDeletes)
{
    Cookie_Feed("h", 0, "a", "1");
    Cookie_Feed("h", 0, "b", "2");
    Cookie_Feed("h", 0, "a", "");
    EXPECT_EQ(Header("h"), "Cookie: b=2\r\n");
    Cookie_Feed("h", 0, "b", nullptr);
    EXPECT_EQ(Header("h"), "");
    EXPECT_EQ(cookies, nullptr);
}

TEST_F(CookieTest, SentOnlyToTheSameServerTextAndFlag)
{
    Cookie_Feed("h:81", 0, "a", "1");
    Cookie_Feed("h", 1, "s", "2");
    EXPECT_EQ(Header("h:81"), "Cookie: a=1\r\n");
    EXPECT_EQ(Header("h"), "");
    EXPECT_EQ(Header("h:81", 1), "");
    EXPECT_EQ(Header("h", 1), "Cookie: s=2\r\n");
    EXPECT_EQ(Header("H:81"), "");
}

TEST_F(CookieTest, SmallBuffersCutTheLineAtAPair)
{
    Cookie_Feed("h", 0, "a", "1");
    struct {
        size_t size;
        const char *expected;
    } cases[] = {
        {3, ""},
        {10, ""},                  // room 7: not even the prefix
        {11, "Cookie: \r\n"},      // the prefix fits, the pair does not
        {14, "Cookie: a=1\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Header("h", 0, c.size), c.expected) << c.size;
    Cookie_Feed("h", 0, "b", "2");
    EXPECT_EQ(Header("h", 0, 16), "Cookie: b=2; \r\n");
    EXPECT_EQ(Header("h", 0, 19), "Cookie: b=2; a=1\r\n");
}

TEST_F(CookieTest, ParseTakesThePairBeforeTheFirstSemicolon)
{
    struct {
        const char *value;
        const char *expected;  // the header line sent back afterwards
    } cases[] = {
        {"sid=abc; path=/", "Cookie: sid=abc\r\n"},
        {"   lead=x", "Cookie: lead=x\r\n"},
        {"\ttab=x", "Cookie: \ttab=x\r\n"},
        {"=anon", "Cookie: =anon\r\n"},
        {"a=b=c", "Cookie: a=b=c\r\n"},
        {"noequals", ""},
        {"noequals; x=1", ""},
        {"", ""},
        {"gone=", ""},
        // Control bytes anywhere drop the whole Set-Cookie: sent back, a CR
        // would end the request's Cookie line there.
        {"a=b\rInjected: 1", ""},
        {"a=b; path=/\x01", ""},
        {"a=\x7f", ""},
    };
    for (const auto &c : cases) {
        Cookie_Monster();
        Parse("h", c.value);
        EXPECT_EQ(Header("h"), c.expected) << c.value;
    }
}

TEST_F(CookieTest, ParseOverwritesOnlyTheEqualsAndThePairEnd)
{
    std::string line = "a=1; path=/\r\nNext: x";
    Cookie_Parse("h", 0, line.data(), line.data() + 11);
    EXPECT_EQ(line, std::string("a\0001\000 path=/\r\nNext: x", 20));
    std::string bare = "a=1\r\n";
    Cookie_Parse("h", 0, bare.data(), bare.data() + 3);
    EXPECT_EQ(bare, std::string("a\0001\000\n", 5));
}

TEST_F(CookieTest, ParseNeverReadsPastTheEnd)
{
    std::string line = "name=value";
    // The pair ends at end even though more text follows in the buffer.
    Cookie_Parse("h", 0, line.data(), line.data() + 6);
    EXPECT_EQ(Header("h"), "Cookie: name=v\r\n");
}

TEST_F(CookieTest, ConcurrentFeedsKeepOneCookiePerName)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; i++) {
                std::string value = std::to_string(t * 1000 + i);
                Cookie_Feed("h", 0, i % 2 ? "odd" : "even", value.c_str());
                char buf[256];
                Cookie_Regurgitate("h", 0, buf, sizeof(buf));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    int count = 0;
    for (cookierec_t *c = cookies; c; c = c->next)
        count++;
    EXPECT_EQ(count, 2);
}

}  // namespace
