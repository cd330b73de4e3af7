// The proxy settings' readers: the browser's answer, the environment's proxy
// URLs with curl's rules, no_proxy, and the CONNECT reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fetch.h"
#include "http/proxy.h"
#include "sys/q_string.h"

namespace {

std::string Describe(const proxyroute_t *routes, int count)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        if (i)
            out += "; ";
        out += routes[i].direct ? "DIRECT" : std::string(routes[i].hostport) + (routes[i].auth[0] ? " auth=" + std::string(routes[i].auth) : "");
    }
    return out;
}

TEST(ProxyParseTest, BrowserAnswers)
{
    struct {
        const char *answer;
        const char *routes;
        int skipped;
    } cases[] = {
        {"DIRECT", "DIRECT", 0},
        {"PROXY proxy.example:3128", "proxy.example:3128", 0},
        {"PROXY a:1; PROXY b:2; DIRECT", "a:1; b:2; DIRECT", 0},
        {"  proxy   a:1  ;;  direct ", "a:1; DIRECT", 0},
        {"HTTP [::1]:8080", "[::1]:8080", 0},
        {"PROXY b", "b:80", 0},
        // Kinds this client cannot use are passed over, the rest kept in order.
        {"SOCKS5 s:1080; PROXY a:1", "a:1", 1},
        {"HTTPS secure:443; SOCKS s:1; SOCKS4 t:1", "", 3},
        // Malformed entries: no host, a bad port, bytes no host holds, a
        // line break that would split the CONNECT line.
        {"PROXY", "", 1},
        {"PROXY a:0; PROXY a:65536; PROXY a:12x", "", 3},
        {"PROXY a\r\nX: y:1", "", 1},
        {"PROXY a/b:1; PROXY user@a:1", "", 2},
        {"PROXY ::1:8080", "", 1},
        {"DIRECT extra", "", 1},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        proxyroute_t routes[PROXY_MAX_ROUTES];
        int skipped = -1;
        int count = Proxy_ParseAnswer(c.answer, routes, PROXY_MAX_ROUTES, &skipped);
        EXPECT_EQ(Describe(routes, count), c.routes) << c.answer;
        EXPECT_EQ(skipped, c.skipped) << c.answer;
    }
}

TEST(ProxyParseTest, ALongListIsCutAtTheBound)
{
    std::string answer;
    for (int i = 0; i < PROXY_MAX_ROUTES + 5; i++)
        answer += "PROXY p" + std::to_string(i) + ":1;";
    proxyroute_t routes[PROXY_MAX_ROUTES];
    int skipped = 0;
    EXPECT_EQ(Proxy_ParseAnswer(answer.c_str(), routes, PROXY_MAX_ROUTES, &skipped), PROXY_MAX_ROUTES);
    EXPECT_STREQ(routes[PROXY_MAX_ROUTES - 1].hostport, ("p" + std::to_string(PROXY_MAX_ROUTES - 1) + ":1").c_str());
}

TEST(ProxyParseTest, ProxyUrlsAsCurlReadsThem)
{
    struct {
        const char *text;
        const char *route;  // "" when refused
    } cases[] = {
        {"http://proxy:3128", "proxy:3128"},
        {"HTTP://proxy:3128/", "proxy:3128"},
        {"proxy:3128", "proxy:3128"},
        {"proxy", "proxy:1080"},
        {"http://10.0.0.1", "10.0.0.1:1080"},
        {"http://[::1]:3128", "[::1]:3128"},
        // Credentials, percent-decoded, as Basic ("user:pass" and the rest).
        {"http://user:pass@proxy:3128", "proxy:3128 auth=dXNlcjpwYXNz"},
        {"http://us%65r:p%40ss@proxy:3128", "proxy:3128 auth=dXNlcjpwQHNz"},
        {"http://user@proxy:3128", "proxy:3128 auth=dXNlcjo="},
        {"http://a:b@c@proxy:1", "proxy:1 auth=YTpiQGM="},
        // Kinds and texts that cannot be used.
        {"socks5://proxy:1080", ""},
        {"https://proxy:443", ""},
        {"http://", ""},
        {"http://proxy:99999", ""},
        {"http://us%0d%0aer:x@proxy:1", ""},
        {"http://prox y:1", ""},
    };
    for (const auto &c : cases) {
        proxyroute_t route;
        int ok = Proxy_ParseUrl(c.text, &route);
        EXPECT_EQ(ok ? Describe(&route, 1) : "", c.route) << c.text;
    }
}

TEST(ProxyParseTest, NoProxyLists)
{
    struct {
        const char *list;
        const char *host;
        bool exempt;
    } cases[] = {
        {"*", "anything.example", true},
        {"example.org", "example.org", true},
        {"example.org", "www.example.org", true},
        {".example.org", "www.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"EXAMPLE.org.", "www.example.ORG", true},
        {"a.test, b.test", "x.b.test", true},
        {"a.test b.test", "b.test", true},
        {"a.test", "b.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"fd00::/8", "fd12::1", true},
        {"10.0.0.0/8", "fd12::1", false},
        {"", "example.org", false},
        {"*.example.org", "www.example.org", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Proxy_NoProxyMatches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(ProxyParseTest, EnvironmentFollowsCurl)
{
    struct {
        std::vector<std::pair<const char *, const char *>> env;
        const char *httpproxy;
        const char *httpsproxy;
        const char *noproxy;
    } cases[] = {
        {{{"http_proxy", "h:1"}, {"https_proxy", "s:2"}}, "h:1", "s:2", ""},
        // curl never reads HTTP_PROXY in upper case.
        {{{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}}, "", "s:2", ""},
        {{{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}}, "", "lower:1", ""},
        {{{"all_proxy", "a:1"}, {"http_proxy", "h:1"}}, "h:1", "a:1", ""},
        {{{"ALL_PROXY", "a:1"}}, "a:1", "a:1", ""},
        {{{"no_proxy", "x.test"}, {"NO_PROXY", "y.test"}}, "", "", "x.test"},
        {{{"NO_PROXY", "y.test"}}, "", "", "y.test"},
        {{{"http_proxy", ""}, {"all_proxy", "a:1"}}, "a:1", "a:1", ""},
    };
    for (const auto &c : cases) {
        kivtest::ClearProxyEnvironment();
        for (const auto &[name, value] : c.env)
            setenv(name, value, 1);
        dlproxies_t p;
        Proxy_FromEnvironment(&p);
        EXPECT_STREQ(p.httpproxy, c.httpproxy) << c.env[0].first;
        EXPECT_STREQ(p.httpsproxy, c.httpsproxy) << c.env[0].first;
        EXPECT_STREQ(p.noproxy, c.noproxy) << c.env[0].first;
    }
    kivtest::ClearProxyEnvironment();
}

TEST(ProxyParseTest, RoutesForAUrl)
{
    dlproxies_t env = {};
    Q_strncpyz(env.httpproxy, "http://plain:1", sizeof(env.httpproxy));
    Q_strncpyz(env.httpsproxy, "http://tunnel:2", sizeof(env.httpsproxy));
    Q_strncpyz(env.noproxy, "local.test", sizeof(env.noproxy));
    dlproxies_t browser = env;
    browser.browser = 1;
    Q_strncpyz(browser.answer, "PROXY b:3; DIRECT", sizeof(browser.answer));
    dlproxies_t empty = browser;
    empty.answer[0] = 0;
    struct {
        const dlproxies_t *p;
        const char *host;
        int secure;
        const char *routes;
    } cases[] = {
        {&env, "www.example", 0, "plain:1"},
        {&env, "www.example", 1, "tunnel:2"},
        {&env, "www.local.test", 1, "DIRECT"},
        // The browser's answer wins over the environment, no_proxy included.
        {&browser, "www.local.test", 0, "b:3; DIRECT"},
        {&empty, "www.example", 1, "DIRECT"},
        {nullptr, "www.example", 1, "DIRECT"},
    };
    for (const auto &c : cases) {
        proxyroute_t routes[PROXY_MAX_ROUTES];
        int count = Proxy_Routes(c.p, c.host, c.secure, routes, PROXY_MAX_ROUTES);
        EXPECT_EQ(Describe(routes, count), c.routes) << c.host << " " << c.secure;
    }
}

TEST(ProxyParseTest, ConnectReplies)
{
    struct {
        std::string bytes;
        int verdict;
        int status;
        size_t headlen;
        const char *reason;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", PROXY_REPLY_DONE, 200, 39, "Connection established"},
        {"HTTP/1.0 200\n\n", PROXY_REPLY_DONE, 200, 14, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=x\r\n\r\nbody",
         PROXY_REPLY_DONE, 407, 81, "Proxy Authentication Required"},
        {"HTTP/1.1 403 Forbidden\r\nX: \x1b[31mred\r\n\r\n", PROXY_REPLY_DONE, 403, 39, "Forbidden"},
        {"HTTP/1.1 502 Bad\x07 Gateway\x1b\r\n\r\n", PROXY_REPLY_DONE, 502, 30, "Bad Gateway"},
        {"HTTP/1.1 200 OK\r\n", PROXY_REPLY_MORE, 0, 0, ""},
        {"HTT", PROXY_REPLY_MORE, 0, 0, ""},
        {"", PROXY_REPLY_MORE, 0, 0, ""},
        {"SSH-2.0-OpenSSH\r\n\r\n", PROXY_REPLY_BAD, 0, 0, ""},
        {"HTTP/1.1 2000 Odd\r\n\r\n", PROXY_REPLY_DONE, 0, 21, ""},
        {"HTTP/1.1 abc\r\n\r\n", PROXY_REPLY_DONE, 0, 16, ""},
        {"HTTP/1.1 200 OK\r\n" + std::string(PROXY_MAX_REPLY_HEAD, 'x'), PROXY_REPLY_BAD, 0, 0, ""},
    };
    for (const auto &c : cases) {
        proxyreply_t reply;
        int verdict = Proxy_ReadConnectReply(c.bytes.data(), c.bytes.size(), &reply);
        std::string name = c.bytes.substr(0, 40);
        EXPECT_EQ(verdict, c.verdict) << name;
        if (verdict != PROXY_REPLY_DONE)
            continue;
        EXPECT_EQ(reply.status, c.status) << name;
        EXPECT_EQ(reply.headlen, c.headlen) << name;
        EXPECT_STREQ(reply.reason, c.reason) << name;
    }
}

}  // namespace
