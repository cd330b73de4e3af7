// Opening a connection and building the request, against a loopback listener
// that never needs to accept: the kernel completes the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "http/cookies.h"
#include "http/http_conn.h"
#include "script_server.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace {

using kivtest::LogCapture;

// Calls HTTPDL_Establish directly, without a download thread, so the request can be read from the
// connection's buffer before anything is sent.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cookie_Monster();
        int port = 0;
        // Nothing accepts, so each connection stays in the backlog of 16. No test here makes more
        // than six to this listener.
        listener_ = kivtest::ListenLoopback(16, &port);
        ASSERT_GE(listener_, 0);
        hostport_ = "127.0.0.1:" + std::to_string(port);
    }
    void TearDown() override
    {
        // Each download a test creates goes into downloads_, so it is closed here even when an
        // assertion ends the test early.
        for (download_t *dl : downloads_)
            DL_Close(dl);
        close(listener_);
        Cookie_Monster();
    }

    // Establishes a connection for url, given as the URL in use (so that it
    // may lack a scheme, which DL_Create would refuse).
    download_t *Establish(const std::string &url)
    {
        // The URL given to DL_Create only has to be valid. The one in redirecturl takes its place
        // when the connection is made.
        download_t *dl = DL_Create("http://unused/", DL_DEFAULT_MAXBODYSIZE);
        downloads_.push_back(dl);
        Q_strncpyz(dl->redirecturl, url.c_str(), sizeof(dl->redirecturl));
        HTTPDL_Establish(dl);
        return dl;
    }
    static std::string Request(const download_t *dl)
    {
        // The buffer is taken by its fill count, not up to a terminator. The download must have a
        // connection.
        return std::string(dl->connection->iobuf, dl->connection->iobuffill);
    }
    // Builds the expected GET byte for byte. The cookie argument stands right after the Host line
    // and may hold any complete header lines, each with its own CRLF; the range test passes Range
    // lines through it.
    static std::string Get(const std::string &path, const std::string &host, const std::string &cookie = "")
    {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + cookie +
               "Connection: close\r\nUser-Agent: Kivarena\r\n\r\n";
    }

    int listener_ = -1;
    std::string hostport_;
    std::vector<download_t *> downloads_;
};

TEST_F(RequestTest, GetRequestsForUrlForms)
{
    // The scheme matches in any case and may be missing, and a URL without a path asks for "/".
    struct {
        std::string url;
        std::string path;
    } cases[] = {
        {"http://" + hostport_ + "/a/b", "/a/b"},
        {"http://" + hostport_, "/"},
        {"HTTP://" + hostport_ + "/Up?q=1", "/Up?q=1"},
        {hostport_ + "/noscheme", "/noscheme"},
    };
    for (const auto &c : cases) {
        download_t *dl = Establish(c.url);
        ASSERT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING) << c.url;
        httpconn_t *con = dl->connection;
        EXPECT_STREQ(con->hostport, hostport_.c_str());
        EXPECT_EQ(Request(dl), Get(c.path, hostport_));
        EXPECT_EQ(con->iobufsize, 524288u);
        EXPECT_EQ(con->phase, PHASE_REQUEST);
        // -1 means that no length is known yet.
        EXPECT_EQ(con->contentlength, -1);
        EXPECT_EQ(con->secure, 0);
        EXPECT_EQ(dl->closeconnection, HTTP_Cleanup);
        // Non-blocking, and never inherited by a child process.
        EXPECT_TRUE(fcntl(con->sock, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(con->sock, F_GETFD) & FD_CLOEXEC);
    }
}

// The request target holds only visible ASCII: space and bytes above 0x7E are
// percent-encoded, the fragment is not sent, and a cut never splits "%XX".
TEST_F(RequestTest, RequestTargetIsEncodedAndCut)
{
    // The target holds at most 1023 characters. With 1020 p's the path has 1021, and "%20" would
    // make 1024, so the escape is left out whole. With 1019 it ends exactly at 1023. An escape
    // already in the URL is not encoded again.
    struct {
        std::string path;
        std::string target;
    } cases[] = {
        {"/a b.png", "/a%20b.png"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/x?q=1#frag", "/x?q=1"},
        {"/%41", "/%41"},
        {"/" + std::string(1020, 'p') + " ", "/" + std::string(1020, 'p')},
        {"/" + std::string(1019, 'p') + " ", "/" + std::string(1019, 'p') + "%20"},
    };
    for (const auto &c : cases) {
        download_t *dl = DL_Create(("http://" + hostport_ + c.path).c_str(), DL_DEFAULT_MAXBODYSIZE);
        ASSERT_NE(dl, nullptr) << c.path;
        downloads_.push_back(dl);
        HTTPDL_Establish(dl);
        ASSERT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING) << c.path;
        EXPECT_EQ(Request(dl), Get(c.target, hostport_)) << c.path;
    }
}

TEST_F(RequestTest, CookiesStandAfterTheHostLine)
{
    // The cookie fed last is sent first. A cookie stored for the address without the port does not
    // match a host that includes it.
    Cookie_Feed(hostport_.c_str(), 0, "a", "1");
    Cookie_Feed(hostport_.c_str(), 0, "b", "2");
    Cookie_Feed("127.0.0.1", 0, "other", "x");
    download_t *dl = Establish("http://" + hostport_ + "/c");
    EXPECT_EQ(Request(dl), Get("/c", hostport_, "Cookie: b=2; a=1\r\n"));
}

// A requester that has part of a body asks for the rest, on the condition
// that it is still the same body; a validator that would break the line is
// never sent.
TEST_F(RequestTest, RangeAndIfRangeStandAfterTheHostLine)
{
    struct {
        // 0 means that nothing is held yet: no Range line is sent, and If-Range is left out too,
        // even with a validator set.
        uint64_t rangestart;
        std::string ifrange;
        // "-" marks a request that goes out without range lines, because the empty string already
        // means refused.
        std::string lines;  // empty: the request is refused
    } cases[] = {
        {0, "\"v1\"", "-"},
        {4, "", "Range: bytes=4-\r\n"},
        {1, "\"v1\"", "Range: bytes=1-\r\nIf-Range: \"v1\"\r\n"},
        {18446744073709551615ull, "Tue, 15 Nov 1994 12:45:26 GMT",
         "Range: bytes=18446744073709551615-\r\nIf-Range: Tue, 15 Nov 1994 12:45:26 GMT\r\n"},
        {4, "\"v1\"\r\nX-Evil: 1", ""},
        {4, "\"v\x7f\"", ""},
    };
    // With a cookie present the expected text also fixes the order: Range, If-Range, then Cookie.
    Cookie_Feed(hostport_.c_str(), 0, "a", "1");
    for (const auto &c : cases) {
        download_t *dl = DL_Create(("http://" + hostport_ + "/e").c_str(), DL_DEFAULT_MAXBODYSIZE);
        downloads_.push_back(dl);
        dl->rangestart = c.rangestart;
        Q_strncpyz(dl->ifrange, c.ifrange.c_str(), sizeof(dl->ifrange));
        HTTPDL_Establish(dl);
        if (c.lines.empty()) {
            // A validator with a line break would add a header line of its own, so the whole
            // request fails instead of going out without its condition.
            EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED) << c.ifrange;
            continue;
        }
        ASSERT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING) << c.ifrange;
        std::string lines = c.lines == "-" ? "" : c.lines;
        EXPECT_EQ(Request(dl), Get("/e", hostport_, lines + "Cookie: a=1\r\n")) << c.ifrange;
    }
}

TEST_F(RequestTest, LongPathsAndHostsAreCut)
{
    // 2001 characters with the slash, of which the first 1023 are sent.
    std::string path = "/" + std::string(2000, 'p');
    download_t *dl = DL_Create(("http://" + hostport_ + path).c_str(), DL_DEFAULT_MAXBODYSIZE);
    downloads_.push_back(dl);
    HTTPDL_Establish(dl);
    EXPECT_EQ(Request(dl), Get(path.substr(0, 1023), hostport_));

    LogCapture log;
    // Only 127 of the 200 letters are kept as the host. The download then fails and logs nothing.
    download_t *longhost = Establish("http://" + std::string(200, 'h') + "/x");
    EXPECT_EQ(Sys_AtomicLoad(&longhost->status), DLS_FAILED);
    EXPECT_EQ(std::string(longhost->connection->hostport), std::string(127, 'h'));
    EXPECT_EQ(log.text(), "");
}

TEST_F(RequestTest, PostCarriesItsBody)
{
    download_t *dl = DL_Create("http://unused/", DL_DEFAULT_MAXBODYSIZE);
    downloads_.push_back(dl);
    Q_strncpyz(dl->redirecturl, ("http://" + hostport_ + "/form").c_str(), sizeof(dl->redirecturl));
    dl->postbody = static_cast<char *>(malloc(10));
    // Copied without a terminator and with a line break inside, so only postbodylen can tell where
    // the body ends: 4 + 2 + 4 = 10 bytes.
    memcpy(dl->postbody, "0123\r\n6789", 10);
    dl->postbodylen = 10;
    Q_strncpyz(dl->postcontenttype, "application/x-www-form-urlencoded", sizeof(dl->postcontenttype));
    HTTPDL_Establish(dl);
    ASSERT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING);
    std::string head = "POST /form HTTP/1.1\r\nHost: " + hostport_ +
                       "\r\nContent-Length: 10\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Connection: close\r\nUser-Agent: Kivarena\r\n\r\n";
    EXPECT_EQ(Request(dl), head + "0123\r\n6789");
    // Nothing follows the body in the buffer, not even a closing CRLF.
    EXPECT_EQ(dl->connection->iobuffill, head.size() + 10);
}

TEST_F(RequestTest, FailuresLeaveTheConnectionForCleanup)
{
    kivtest::RefusingLoopbackPort refusing;
    std::string refused = "127.0.0.1:" + std::to_string(refusing.port());

    struct {
        std::string url;
        std::string log;
        bool socket;
    } cases[] = {
        {"http://[::1/x", "", false},
        {"http:///nohost", "", false},
        // A failed connect closes its socket: another route may follow.
        {"http://" + refused + "/x", "HTTP: connect(" + refused + "): Connection refused\n", false},
        {"HTTPS://" + refused + "/secure", "HTTP: connect(" + refused + "): Connection refused\n", false},
    };
    for (const auto &c : cases) {
        LogCapture log;
        download_t *dl = Establish(c.url);
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_FAILED) << c.url;
        ASSERT_NE(dl->connection, nullptr) << c.url;
        EXPECT_EQ(dl->connection->sock != -1, c.socket) << c.url;
        EXPECT_EQ(dl->closeconnection, HTTP_Cleanup);
        EXPECT_EQ(log.text(), c.log) << c.url;
        HTTP_Cleanup(dl);
        EXPECT_EQ(dl->connection, nullptr);
        EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_PENDING);
    }
}

TEST_F(RequestTest, ConnectsOverIPv6)
{
    // The fixture's listener is IPv4 only, so this test opens its own.
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    // The port in addr is 0, so bind lets the kernel choose one and getsockname below reads it
    // back. A machine without IPv6 loopback skips the test.
    if (bind(v6, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(v6, 4) != 0) {
        close(v6);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    getsockname(v6, reinterpret_cast<sockaddr *>(&addr), &len);
    // The brackets keep the colons of the address apart from the port, and the Host line must
    // carry them too.
    std::string host = "[::1]:" + std::to_string(ntohs(addr.sin6_port));
    download_t *dl = Establish("http://" + host + "/six");
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING);
    EXPECT_EQ(Request(dl), Get("/six", host));
    close(v6);
}

}  // namespace
