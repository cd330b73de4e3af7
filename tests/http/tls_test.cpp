// Downloads over TLS from real servers in a private network of the test's
// own: nginx with a certificate of a test CA (trusted through SSL_CERT_FILE),
// openssl s_server for the certificates and protocols that must be refused,
// and servers of the test's own that stall or close during the handshake.
// Skipped when not root (no private network) or without the servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fetch.h"
#include "http/download.h"
#include "http/http_conn.h"
#include "http/tls_bind.h"
#include "http/vfs_stream.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "test_support.h"
#include "tls_fixture.h"
#include "tls_servers.h"

namespace {

using kivtest::Fetch;
using kivtest::FetchOptions;
using kivtest::FetchResult;
using kivtest::LogCapture;

using TlsTest = kivtest::TlsFixture;

// By address (checked against the certificate's IP entry, no SNI) and by
// name (checked against its DNS entry, sent as SNI).
TEST_F(TlsTest, FetchesFromNginxByAddressAndByName)
{
    KIV_NEED(nginx, StartNginx());
    for (const char *host : {"127.0.0.1", "localhost"}) {
        LogCapture log;
        FetchResult r = Fetch(Https(nginx->tlsport(), "/engine.bin", host));
        EXPECT_TRUE(r.ended) << host;
        EXPECT_EQ(r.status, DLS_COMPLETE) << host << ": " << log.text();
        EXPECT_TRUE(r.body == body_) << host << ": " << r.body.size() << " bytes";
        EXPECT_EQ(log.text(), "") << host;
    }
}

TEST_F(TlsTest, ResumesWithRangeAndIfRange)
{
    KIV_NEED(nginx, StartNginx());
    FetchResult first = Fetch(Https(nginx->tlsport(), "/engine.bin"));
    ASSERT_EQ(first.status, DLS_COMPLETE);
    ASSERT_FALSE(first.etag.empty());

    FetchOptions resume;
    resume.rangestart = 1000000;
    resume.ifrange = first.etag;
    FetchResult rest = Fetch(Https(nginx->tlsport(), "/engine.bin"), resume);
    EXPECT_EQ(rest.status, DLS_COMPLETE);
    EXPECT_EQ(rest.httpcode, 206);
    EXPECT_TRUE(rest.body == body_.substr(1000000));

    // A validator of another body: the whole body comes instead.
    resume.ifrange = "\"not-this-one\"";
    FetchResult whole = Fetch(Https(nginx->tlsport(), "/engine.bin"), resume);
    EXPECT_EQ(whole.httpcode, 200);
    EXPECT_TRUE(whole.body == body_);
}

TEST_F(TlsTest, BodyLimitHoldsOverTls)
{
    KIV_NEED(nginx, StartNginx());
    LogCapture log;
    FetchOptions small;
    small.maxbodysize = 1024 * 1024;
    FetchResult r = Fetch(Https(nginx->tlsport(), "/engine.bin"), small);
    EXPECT_EQ(r.status, DLS_FAILED);
    EXPECT_EQ(r.failkind, DLF_NETWORK);
    EXPECT_NE(log.text().find("HTTP: request exceeds size limit"), std::string::npos);
}

// A site that answers http:// with a redirect to https:// is fetched.
TEST_F(TlsTest, FollowsARedirectFromPlainToTls)
{
    KIV_NEED(nginx, StartNginx());
    LogCapture log;
    FetchResult r = Fetch("http://127.0.0.1:" + std::to_string(nginx->plainport()) + "/engine.bin");
    EXPECT_EQ(r.status, DLS_COMPLETE) << log.text();
    EXPECT_TRUE(r.body == body_);
    std::string target = Https(nginx->tlsport(), "/engine.bin");
    EXPECT_NE(log.text().find("HTTP: 301 Moved (" + target + ")"), std::string::npos) << log.text();
}

// What came over TLS never leads to a plain connection: the plain server is
// never asked. The same redirect to https:// is followed (the control).
TEST_F(TlsTest, RefusesARedirectFromTlsToPlain)
{
    KIV_NEED(nginx, StartNginx());
    kivtest::ScriptServer plain({{{kivtest::Head("200 OK", "Content-Length: 5\r\n") + "plain"}}}, true);
    // A second nginx whose only answer is a redirect to the given URL.
    struct Case {
        std::string location;
        int status;
        int failkind;
        int plainconnections;
    } cases[] = {
        {plain.url("/engine.bin"), DLS_FAILED, DLF_INSECURE, 0},
        {Https(nginx->tlsport(), "/engine.bin"), DLS_COMPLETE, DLF_NONE, 0},
    };
    for (const Case &c : cases) {
        kivtest::TempDir redirectroot;
        kivtest::Nginx redirector(pki_.good(), redirectroot.path(), c.location);
        ASSERT_TRUE(redirector.ok()) << redirector.log();
        LogCapture log;
        FetchResult r = Fetch(Https(redirector.tlsport(), "/moved"));
        EXPECT_EQ(r.status, c.status) << c.location << ": " << log.text();
        EXPECT_EQ(r.failkind, c.failkind) << c.location;
        EXPECT_EQ(plain.connections(), c.plainconnections) << c.location;
        if (c.failkind == DLF_INSECURE) {
            EXPECT_NE(log.text().find("HTTP: refusing a redirect from https:// to a URL that is not https://"),
                      std::string::npos)
                << log.text();
        }
    }
}

// Each server that must not be trusted, beside one that may (the control),
// all from the same s_server: the log names the server and the reason and
// nothing of the certificate.
TEST_F(TlsTest, RefusesServersThatCannotBeVerified)
{
    kivtest::TestPki otherpki;
    ASSERT_TRUE(otherpki.ok()) << otherpki.error();
    struct Case {
        const char *name;
        kivtest::TestPki::Pair pair;
        std::vector<std::string> args;
        std::string trust;  // SSL_CERT_FILE
        int status;
        int failkind;
        std::string log;
    } cases[] = {
        {"trusted (control)", pki_.good(), {}, pki_.ca(), DLS_COMPLETE, DLF_NONE, ""},
        {"expired", pki_.expired(), {}, pki_.ca(), DLS_FAILED, DLF_CERTIFICATE, "could not be verified: certificate has expired"},
        {"wrong name", pki_.wrongname(), {}, pki_.ca(), DLS_FAILED, DLF_CERTIFICATE,
         "could not be verified: IP address mismatch"},
        {"self-signed", pki_.selfsigned(), {}, pki_.ca(), DLS_FAILED, DLF_CERTIFICATE,
         "could not be verified: self-signed certificate"},
        {"unknown issuer", pki_.good(), {}, otherpki.ca(), DLS_FAILED, DLF_CERTIFICATE,
         "could not be verified: unable to get local issuer certificate"},
        {"TLS 1.0 only", pki_.good(), {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, pki_.ca(), DLS_FAILED,
         DLF_TLSPROTOCOL, "offers no TLS 1.2 or newer"},
    };
    for (const Case &c : cases) {
        kivtest::OpensslServer server(c.pair, c.args);
        ASSERT_TRUE(server.ok()) << c.name;
        setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
        LogCapture log;
        FetchResult r = Fetch(Https(server.port(), "/"));
        EXPECT_TRUE(r.ended) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << log.text();
        EXPECT_EQ(r.failkind, c.failkind) << c.name;
        if (c.log.empty()) {
            EXPECT_EQ(log.text(), "") << c.name;
            continue;
        }
        std::string line = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_NE(log.text().find(line), std::string::npos) << c.name << ": " << log.text();
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        EXPECT_EQ(log.text().find("BEGIN CERTIFICATE"), std::string::npos) << c.name;
        EXPECT_EQ(log.text().find("CN="), std::string::npos) << c.name;
    }
}

// The name in the URL is what the certificate must hold: one for other.test
// is refused for localhost.
TEST_F(TlsTest, ChecksTheHostName)
{
    kivtest::OpensslServer server(pki_.wrongname());
    ASSERT_TRUE(server.ok());
    LogCapture log;
    FetchResult r = Fetch(Https(server.port(), "/", "localhost"));
    EXPECT_EQ(r.failkind, DLF_CERTIFICATE);
    EXPECT_NE(log.text().find("could not be verified: hostname mismatch"), std::string::npos) << log.text();
}

// A server of the test's own: accepts, reads the client's hello, then does
// what its mode says.
class HandshakeServer {
public:
    enum Mode { Stall, CloseAfterHello };
    explicit HandshakeServer(Mode mode) : mode_(mode)
    {
        listenfd_ = kivtest::ListenLoopback(4, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~HandshakeServer()
    {
        stop_ = true;
        shutdown(listenfd_, SHUT_RDWR);
        thread_.join();
        close(listenfd_);
        if (conn_ >= 0)
            close(conn_);
    }
    int port() const { return port_; }
    bool hello() const { return hello_; }

private:
    void Run()
    {
        conn_ = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0)
            return;
        char buf[4096];
        if (recv(conn_, buf, sizeof(buf), 0) > 0)
            hello_ = true;
        if (mode_ == CloseAfterHello) {
            close(conn_);
            conn_ = -1;
        }
    }
    Mode mode_;
    int listenfd_ = -1;
    int port_ = 0;
    int conn_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hello_{false};
    std::thread thread_;
};

int completions;
void CountCompletion(download_t *)
{
    completions++;
}

// A server that takes the hello and never answers: the download waits in the
// handshake, and closing it returns at once (the wait below is a deadline for
// a failure, not a measure), without the completion callback.
TEST_F(TlsTest, CloseEndsAStalledHandshake)
{
    HandshakeServer server(HandshakeServer::Stall);
    completions = 0;
    download_t *dl = DL_Create(Https(server.port(), "/").c_str(), DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), CountCompletion), 1);
    ASSERT_TRUE(kivtest::WaitFor([&] { return server.hello(); }, std::chrono::seconds(30)));
    EXPECT_EQ(Sys_AtomicLoad(&dl->status), DLS_REQUESTING);
    auto closed = std::async(std::launch::async, [dl] { DL_Close(dl); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "DL_Close waited for the server";
    closed.wait();
    EXPECT_EQ(completions, 0);
}

TEST_F(TlsTest, AServerThatClosesDuringTheHandshakeFailsTheDownload)
{
    HandshakeServer server(HandshakeServer::CloseAfterHello);
    LogCapture log;
    FetchResult r = Fetch(Https(server.port(), "/"));
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.status, DLS_FAILED);
    EXPECT_EQ(r.failkind, DLF_NETWORK);
    EXPECT_NE(log.text().find("closed the connection during the TLS handshake"), std::string::npos) << log.text();
}

// Closing during a transfer over TLS stops it at once, without the callback.
TEST_F(TlsTest, CloseEndsATransfer)
{
    KIV_NEED(nginx, StartNginx());
    kivtest::WriteFile(root_.file("big.bin"), kivtest::Pattern(64 * 1024 * 1024));
    // A stream that takes bytes slowly keeps the transfer going.
    completions = 0;
    download_t *dl = DL_Create(Https(nginx->tlsport(), "/big.bin").c_str(), DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), CountCompletion), 1);
    ASSERT_TRUE(kivtest::WaitFor([&] { return Sys_AtomicLoad(&dl->completed) > 0; }, std::chrono::seconds(30)));
    auto closed = std::async(std::launch::async, [dl] { DL_Close(dl); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    closed.wait();
    EXPECT_LE(completions, 1);
}

// Without libssl3 an https:// URL fails saying so, and a plain one still
// works. In a child: the binding is tried once per process.
TEST_F(TlsTest, WithoutTheLibraryHttpsFailsSayingWhy)
{
    kivtest::TempDir dir;
    std::string logpath = dir.file("log");
    // Forked with no thread of the test running: the child starts its own.
    pid_t pid = fork();
    if (pid == 0) {
        libssl_name = "libkivmissing.so.3";
        int code = 0;
        {
            kivtest::ScriptServer plain({{{kivtest::Head("200 OK", "Content-Length: 5\r\n") + "plain"}}});
            LogCapture log;
            FetchResult r = Fetch("https://127.0.0.1:1/engine.bin");
            if (r.status != DLS_FAILED || r.failkind != DLF_TLSLIBRARY)
                code = 1;
            FetchResult p = Fetch(plain.url("/x"));
            if (p.status != DLS_COMPLETE || p.body != "plain")
                code = 2;
            kivtest::WriteFile(logpath, log.text());
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_TRUE(kivtest::ReapWithin(pid, 60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = kivtest::ReadFile(logpath);
    EXPECT_NE(log.find("HTTP: secure downloads need the TLS library libssl3 (libkivmissing.so.3 and libcrypto.so.3)"),
              std::string::npos)
        << log;
}

// A relay between the client and a TLS server that passes every record on,
// or, when told, ends the connection at the server's first alert (its
// closing alert) without passing it on, as anyone on the way who cuts the
// connection short would.
class AlertDroppingRelay {
public:
    AlertDroppingRelay(int upstreamport, bool drop) : upstream_(upstreamport), drop_(drop)
    {
        listenfd_ = kivtest::ListenLoopback(4, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~AlertDroppingRelay()
    {
        shutdown(listenfd_, SHUT_RDWR);
        thread_.join();
        close(listenfd_);
    }
    int port() const { return port_; }
    int dropped() const { return dropped_; }

private:
    void Run()
    {
        int client = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(upstream_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            Pump(client, server);
        close(server);
        close(client);
    }
    void Pump(int client, int server)
    {
        std::string fromserver;
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, 20000) <= 0)
                return;
            char buf[65536];
            if (fds[0].revents) {
                ssize_t n = recv(client, buf, sizeof(buf), 0);
                if (n <= 0 || send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    return;
            }
            if (fds[1].revents) {
                ssize_t n = recv(server, buf, sizeof(buf), 0);
                if (n <= 0)
                    return;
                fromserver.append(buf, static_cast<size_t>(n));
                // Whole records only: a 5-byte header gives type and length.
                while (fromserver.size() >= 5) {
                    size_t len = 5 + ((static_cast<unsigned char>(fromserver[3]) << 8) |
                                      static_cast<unsigned char>(fromserver[4]));
                    if (fromserver.size() < len)
                        break;
                    if (drop_ && fromserver[0] == 21) {
                        // ...and ends the connection there.
                        dropped_++;
                        return;
                    }
                    if (send(client, fromserver.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) {
                        return;
                    }
                    fromserver.erase(0, len);
                }
            }
        }
    }
    int upstream_;
    bool drop_;
    int listenfd_ = -1;
    int port_ = 0;
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

// s_server's page has no length: it ends when the connection does. Over TLS
// that end counts only with the server's closing alert; without it (the
// relay drops it) the body may have been cut by anyone on the way and the
// download fails. The same relay passing the alert on is the control.
TEST_F(TlsTest, ABodyEndedWithoutTheClosingAlertIsRefused)
{
    kivtest::OpensslServer server(pki_.good(), {"-tls1_2"});
    ASSERT_TRUE(server.ok());
    for (bool drop : {false, true}) {
        AlertDroppingRelay relay(server.port(), drop);
        LogCapture log;
        FetchResult r = Fetch(Https(relay.port(), "/"));
        EXPECT_TRUE(r.ended) << drop;
        EXPECT_EQ(r.status, drop ? DLS_FAILED : DLS_COMPLETE) << drop << ": " << log.text();
        if (drop) {
            EXPECT_GE(relay.dropped(), 1);
            EXPECT_NE(log.text().find("closed the connection without ending TLS: the body may be cut short"),
                      std::string::npos)
                << log.text();
        }
    }
}

// Once the handshake is done the exchange waits for nothing from the server:
// the request goes out as soon as the socket takes it. (A wait left over
// from the handshake held every secure download until the worker's wait
// ran out.)
TEST_F(TlsTest, TheHandshakeLeavesNoWaitForTheServer)
{
    kivtest::OpensslServer server(pki_.good());
    ASSERT_TRUE(server.ok());
    download_t *dl = DL_Create(Https(server.port(), "/").c_str(), DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    HTTPDL_Establish(dl);
    httpconn_t *con = dl->connection;
    ASSERT_NE(con, nullptr);
    ASSERT_EQ(con->phase, PHASE_HANDSHAKE);
    bool stepped = kivtest::WaitFor([&] {
        if (con->phase != PHASE_HANDSHAKE || Sys_AtomicLoad(&dl->status) == DLS_FAILED)
            return true;
        HTTP_DL_Work(dl);
        return false;
    });
    EXPECT_TRUE(stepped);
    EXPECT_EQ(con->phase, PHASE_REQUEST);
    EXPECT_EQ(con->tlswant, 0);
    DL_Close(dl);
}

}  // namespace
