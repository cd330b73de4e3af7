#include <gtest/gtest.h>

#include <cstring>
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

// The names of the cookies this server is sent, in the order sent.
std::vector<std::string> SentNames(const char *host, int secure = 0)
{
    std::vector<char> buf(1 << 20);
    Cookie_Regurgitate(host, secure, buf.data(), buf.size());
    std::string line(buf.data());
    std::vector<std::string> names;
    if (line.empty())
        return names;
    line = line.substr(8, line.size() - 10);
    for (size_t pos = 0; pos <= line.size();) {
        size_t end = line.find("; ", pos);
        if (end == std::string::npos)
            end = line.size();
        std::string pair = line.substr(pos, end - pos);
        names.push_back(pair.substr(0, pair.find('=')));
        pos = end + 2;
    }
    return names;
}

std::string Name(int i)
{
    return "c" + std::to_string(i);
}

TEST_F(CookieTest, AHostKeepsItsNewestCookiesUpToItsBound)
{
    // Both secure flags count towards the one host's bound.
    for (int i = 0; i < COOKIE_MAX_PER_HOST + 10; i++)
        Cookie_Feed("h", i % 2, Name(i).c_str(), "v");
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_PER_HOST);
    std::vector<std::string> plain = SentNames("h"), secure = SentNames("h", 1);
    EXPECT_EQ(plain.size() + secure.size(), size_t{COOKIE_MAX_PER_HOST});
    EXPECT_EQ(plain.front(), Name(COOKIE_MAX_PER_HOST + 8));
    EXPECT_EQ(plain.back(), Name(10));  // c0 .. c9 made room

    // Replacing a cookie of a full host pushes nothing out.
    Cookie_Feed("h", 0, Name(10).c_str(), "new");
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_PER_HOST);
    EXPECT_EQ(SentNames("h").front(), Name(10));
    EXPECT_EQ(SentNames("h").back(), Name(12));

    // Another host is untouched by this one's bound.
    Cookie_Feed("other", 0, "x", "1");
    EXPECT_EQ(SentNames("other"), std::vector<std::string>{"x"});
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_PER_HOST + 1);
}

TEST_F(CookieTest, TheStoreKeepsItsNewestCookiesUpToItsBound)
{
    int hosts = COOKIE_MAX_TOTAL / 10 + 5;
    for (int h = 0; h < hosts; h++) {
        for (int i = 0; i < 10; i++)
            Cookie_Feed(("h" + std::to_string(h)).c_str(), 0, Name(i).c_str(), "v");
    }
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_TOTAL);
    // The oldest cookies went first: the first five hosts' own.
    for (int h = 0; h < 5; h++)
        EXPECT_TRUE(SentNames(("h" + std::to_string(h)).c_str()).empty()) << h;
    EXPECT_EQ(SentNames("h5").size(), 10u);
    EXPECT_EQ(SentNames(("h" + std::to_string(hosts - 1)).c_str()).size(), 10u);
    int listed = 0;
    for (cookierec_t *c = cookies; c; c = c->next)
        listed++;
    EXPECT_EQ(listed, COOKIE_MAX_TOTAL);

    // Deleting frees room: the next new cookie pushes nothing out.
    Cookie_Feed("h5", 0, Name(0).c_str(), nullptr);
    Cookie_Feed("fresh", 0, "f", "1");
    EXPECT_EQ(SentNames("h5").size(), 9u);
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_TOTAL);
}

TEST_F(CookieTest, OversizedCookiesAreIgnored)
{
    std::string value(COOKIE_MAX_SIZE - 1, 'v');
    Cookie_Feed("h", 0, "a", value.c_str());
    Cookie_Feed("h", 0, "bb", value.c_str());
    EXPECT_EQ(SentNames("h"), std::vector<std::string>{"a"});
    // An oversized value leaves the stored one alone rather than deleting it.
    Cookie_Feed("h", 0, "a", (value + "vv").c_str());
    EXPECT_EQ(Header("h", 0, 1 << 14), "Cookie: a=" + value + "\r\n");
}

// The flood of the attack campaign: one head of 40,000 Set-Cookie lines.
TEST_F(CookieTest, AFloodOfCookiesLeavesTheBoundedNewest)
{
    for (int i = 0; i < 40000; i++)
        Parse("h", Name(i) + "=" + std::to_string(i) + "; path=/");
    EXPECT_EQ(Cookie_Count(), COOKIE_MAX_PER_HOST);
    std::vector<std::string> names = SentNames("h");
    ASSERT_EQ(names.size(), size_t{COOKIE_MAX_PER_HOST});
    EXPECT_EQ(names.front(), Name(39999));
    EXPECT_EQ(names.back(), Name(40000 - COOKIE_MAX_PER_HOST));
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

// Cookies set over TLS go back only over TLS; one marked Secure that came
// over a plain connection is dropped (the attribute read without regard to
// case or blanks), while a plain one is kept.
TEST_F(CookieTest, SecureCookiesStayWithTls)
{
    struct {
        const char *value;
        int secure;
    } fed[] = {
        {"p=1", 0},
        {"s=1; Path=/; Secure", 0},
        {"s2=1; secure ", 0},
        {"s3=1;Path=/;SECURE;HttpOnly", 0},
        {"notsecure=1; Path=/Secure", 0},
        {"t=1; Secure", 1},
    };
    for (const auto &f : fed) {
        std::string line = std::string(f.value) + "\r\n";
        Cookie_Parse("127.0.0.1:1", f.secure, line.data(), line.data() + strlen(f.value));
    }
    EXPECT_EQ(Header("127.0.0.1:1", 0), "Cookie: notsecure=1; p=1\r\n");
    EXPECT_EQ(Header("127.0.0.1:1", 1), "Cookie: t=1\r\n");
}

}  // namespace
