// Downloads through proxies: squid passing plain requests on and opening
// CONNECT tunnels (with and without Basic credentials, refusing a host),
// and proxies of the test's own that record what the client sends or answer
// as a failing proxy would. In a private network, as the TLS tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fetch.h"
#include "http/download.h"
#include "script_server.h"
#include "test_support.h"
#include "tls_fixture.h"
#include "tls_servers.h"

namespace {

using kivtest::Fetch;
using kivtest::FetchOptions;
using kivtest::FetchResult;
using kivtest::Head;
using kivtest::LogCapture;
using kivtest::ScriptServer;

class ProxyTest : public kivtest::TlsFixture {
protected:
    void SetUp() override
    {
        TlsFixture::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        // In the private network the fixture entered.
        originserver_ = std::make_unique<ScriptServer>(
            std::vector<kivtest::Script>{{{Head("200 OK", "Content-Length: 6\r\n") + "origin"}}}, true);
    }
    ScriptServer &origin() { return *originserver_; }
    std::unique_ptr<ScriptServer> originserver_;
};

// The password and its Basic form are never logged, whatever happened.
void ExpectNoCredentialsIn(const std::string &log)
{
    for (const char *secret : {"s3cret", "a2l2OnMzY3JldA==", "a2l2Ondyb25n", "wrong"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

TEST_F(ProxyTest, PlainRequestsGoThroughSquid)
{
    KIV_NEED(squid, StartSquid());
    setenv("http_proxy", ProxyUrl(squid->port()).c_str(), 1);
    FetchResult r = Fetch(origin().url("/file"));
    EXPECT_EQ(r.status, DLS_COMPLETE);
    EXPECT_EQ(r.body, "origin");
    EXPECT_EQ(origin().connections(), 1);
    EXPECT_TRUE(kivtest::WaitFor([&] { return squid->accesslog().find("GET " + origin().url("/file")) != std::string::npos; },
                                 std::chrono::seconds(20)))
        << squid->accesslog();
}

TEST_F(ProxyTest, SecureRequestsGoThroughASquidTunnel)
{
    KIV_NEED(nginx, StartNginx());
    KIV_NEED(squid, StartSquid());
    setenv("https_proxy", ProxyUrl(squid->port()).c_str(), 1);
    LogCapture log;
    FetchResult r = Fetch(Https(nginx->tlsport(), "/engine.bin"));
    EXPECT_EQ(r.status, DLS_COMPLETE) << log.text();
    EXPECT_TRUE(r.body == body_);
    EXPECT_TRUE(kivtest::WaitFor(
        [&] { return squid->accesslog().find("CONNECT 127.0.0.1:" + std::to_string(nginx->tlsport())) != std::string::npos; },
        std::chrono::seconds(20)))
        << squid->accesslog();
}

// Through the tunnel the certificate is the server's, checked for the name in
// the URL, not for the proxy.
TEST_F(ProxyTest, TheServersCertificateIsCheckedThroughTheTunnel)
{
    KIV_NEED(squid, StartSquid());
    kivtest::OpensslServer server(pki_.wrongname());
    ASSERT_TRUE(server.ok());
    setenv("https_proxy", ("http://localhost:" + std::to_string(squid->port())).c_str(), 1);
    LogCapture log;
    FetchResult r = Fetch(Https(server.port(), "/", "localhost"));
    EXPECT_EQ(r.status, DLS_FAILED);
    EXPECT_EQ(r.failkind, DLF_CERTIFICATE);
    EXPECT_NE(log.text().find("the certificate of localhost:" + std::to_string(server.port()) +
                              " could not be verified: hostname mismatch"),
              std::string::npos)
        << log.text();
}

// What a proxy is sent: the whole URL in a plain request, the server's host
// and port in CONNECT (443 when the URL names none), the credentials to the
// proxy alone, and no request in the clear before the tunnel's TLS.
TEST_F(ProxyTest, WhatTheProxyIsSent)
{
    kivtest::RefusingLoopbackPort unreachable;
    std::string server = "127.0.0.1:" + std::to_string(unreachable.port());
    struct Case {
        const char *name;
        std::string url;
        std::string variable;
        std::string credentials;
        std::string request;  // what the proxy must have received
        int status;
    } cases[] = {
        {"plain", "http://" + server + "/a%20b?q=1#frag", "http_proxy", "",
         "GET http://" + server + "/a%20b?q=1 HTTP/1.1\r\nHost: " + server +
             "\r\nConnection: close\r\nUser-Agent: Kivarena\r\n\r\n",
         DLS_COMPLETE},
        {"plain with credentials", "http://" + server + "/x", "http_proxy", "kiv:s3cret@",
         "GET http://" + server + "/x HTTP/1.1\r\nHost: " + server +
             "\r\nProxy-Authorization: Basic a2l2OnMzY3JldA==\r\nConnection: close\r\nUser-Agent: Kivarena\r\n\r\n",
         DLS_COMPLETE},
        {"tunnel", "https://127.0.0.1/x", "https_proxy", "kiv:s3cret@",
         "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\nProxy-Authorization: Basic a2l2OnMzY3JldA==\r\n"
         "User-Agent: Kivarena\r\n\r\n",
         DLS_FAILED},
    };
    for (const Case &c : cases) {
        // The proxy answers a plain request with the file, and CONNECT with
        // a tunnel that closes at once.
        ScriptServer proxy({{{Head("200 OK", "Content-Length: 5\r\n") + "proxy", 0}}}, true);
        kivtest::ClearProxyEnvironment();
        setenv(c.variable.c_str(), ProxyUrl(proxy.port(), c.credentials).c_str(), 1);
        LogCapture log;
        FetchResult r = Fetch(c.url);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << log.text();
        ASSERT_EQ(proxy.requests().size(), 1u) << c.name;
        EXPECT_EQ(proxy.requests()[0], c.request) << c.name;
        ExpectNoCredentialsIn(log.text());
    }
}

// squid asking for Basic credentials: without them or with wrong ones the
// download fails as the proxy's refusal with its status; with them it works,
// plain and through a tunnel.
TEST_F(ProxyTest, BasicCredentialsForSquid)
{
    KIV_NEED(nginx, StartNginx());
    KIV_NEED(squid, StartSquid("kiv", "s3cret"));
    std::string tls = Https(nginx->tlsport(), "/engine.bin");
    struct Case {
        std::string url;
        std::string variable;
        std::string credentials;
        int status;
        int failkind;
        std::string log;
    } cases[] = {
        {tls, "https_proxy", "", DLS_FAILED, DLF_PROXY, "refused the tunnel to 127.0.0.1:" + std::to_string(nginx->tlsport()) + ": 407"},
        {tls, "https_proxy", "kiv:wrong@", DLS_FAILED, DLF_PROXY, ": 407 Proxy Authentication Required"},
        {tls, "https_proxy", "kiv:s3cret@", DLS_COMPLETE, DLF_NONE, ""},
        {origin().url("/x"), "http_proxy", "", DLS_FAILED, DLF_PROXY, "refused the request: 407"},
        {origin().url("/x"), "http_proxy", "kiv:s3cret@", DLS_COMPLETE, DLF_NONE, ""},
    };
    for (const Case &c : cases) {
        kivtest::ClearProxyEnvironment();
        setenv(c.variable.c_str(), ProxyUrl(squid->port(), c.credentials).c_str(), 1);
        LogCapture log;
        FetchResult r = Fetch(c.url);
        std::string name = c.url + " " + c.credentials;
        EXPECT_EQ(r.status, c.status) << name << ": " << log.text();
        EXPECT_EQ(r.failkind, c.failkind) << name;
        if (!c.log.empty()) {
            EXPECT_NE(log.text().find("HTTP: the proxy 127.0.0.1:" + std::to_string(squid->port())), std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find(c.log), std::string::npos) << name << ": " << log.text();
        }
        ExpectNoCredentialsIn(log.text());
    }
    // The origin behind the proxy never saw the credentials.
    for (const std::string &request : origin().requests())
        EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
}

// Proxies that refuse: squid denying a host (403), one that answers 502, one
// that is not there, and one that speaks no HTTP.
TEST_F(ProxyTest, RefusingProxiesFailAsTheProxys)
{
    KIV_NEED(squid, StartSquid("", "", "127.0.0.2"));
    ScriptServer badgateway({{{Head("502 Bad Gateway", "Content-Length: 0\r\n")}}}, true);
    ScriptServer nothttp({{{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}}}, true);
    kivtest::RefusingLoopbackPort gone;
    struct Case {
        std::string url;
        std::string variable;
        int proxyport;
        std::string log;
    } cases[] = {
        {"https://127.0.0.2:1/x", "https_proxy", squid->port(), "refused the tunnel to 127.0.0.2:1: 403 Forbidden"},
        {"http://127.0.0.2:1/x", "http_proxy", squid->port(), "refused the request: 403"},
        {"https://127.0.0.1:1/x", "https_proxy", badgateway.port(), "refused the tunnel to 127.0.0.1:1: 502 Bad Gateway"},
        {"http://127.0.0.1:1/x", "http_proxy", badgateway.port(), "refused the request: 502"},
        {"https://127.0.0.1:1/x", "https_proxy", gone.port(), "could not be reached"},
        {"https://127.0.0.1:1/x", "https_proxy", nothttp.port(), "gave no HTTP answer to CONNECT"},
    };
    for (const Case &c : cases) {
        kivtest::ClearProxyEnvironment();
        setenv(c.variable.c_str(), ProxyUrl(c.proxyport).c_str(), 1);
        LogCapture log;
        FetchResult r = Fetch(c.url);
        EXPECT_EQ(r.status, DLS_FAILED) << c.url << " via " << c.proxyport;
        EXPECT_EQ(r.failkind, DLF_PROXY) << c.url << " via " << c.proxyport << ": " << log.text();
        EXPECT_NE(log.text().find("HTTP: the proxy 127.0.0.1:" + std::to_string(c.proxyport) + " "), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.url << ": " << log.text();
    }
}

// The browser's answer: its entries are tried in order, it wins over the
// environment, and an answer naming only proxies of other kinds fails.
TEST_F(ProxyTest, TheBrowsersAnswer)
{
    kivtest::RefusingLoopbackPort gone;
    ScriptServer proxy({{{Head("200 OK", "Content-Length: 5\r\n") + "proxy"}}}, true);
    std::string deadproxy = "127.0.0.1:" + std::to_string(gone.port());
    std::string liveproxy = "127.0.0.1:" + std::to_string(proxy.port());
    struct Case {
        std::string answer;
        std::string environment;  // http_proxy
        int status;
        int failkind;
        std::string body;
    } cases[] = {
        {"PROXY " + deadproxy + "; PROXY " + liveproxy, "", DLS_COMPLETE, DLF_NONE, "proxy"},
        {"PROXY " + deadproxy + "; DIRECT", "", DLS_COMPLETE, DLF_NONE, "origin"},
        {"DIRECT", ProxyUrl(gone.port()), DLS_COMPLETE, DLF_NONE, "origin"},
        {"PROXY " + deadproxy, "", DLS_FAILED, DLF_PROXY, ""},
        {"SOCKS5 " + liveproxy, "", DLS_FAILED, DLF_PROXY, ""},
    };
    for (const Case &c : cases) {
        kivtest::ClearProxyEnvironment();
        if (!c.environment.empty())
            setenv("http_proxy", c.environment.c_str(), 1);
        FetchOptions options;
        options.proxies = c.answer.c_str();
        FetchResult r = Fetch(origin().url("/x"), options);
        EXPECT_EQ(r.status, c.status) << c.answer;
        EXPECT_EQ(r.failkind, c.failkind) << c.answer;
        EXPECT_EQ(r.body, c.body) << c.answer;
    }
}

TEST_F(ProxyTest, NoProxyGoesStraightToTheServer)
{
    kivtest::RefusingLoopbackPort gone;
    setenv("http_proxy", ProxyUrl(gone.port()).c_str(), 1);
    setenv("no_proxy", "localhost,127.0.0.0/8", 1);
    FetchResult r = Fetch(origin().url("/x"));
    EXPECT_EQ(r.status, DLS_COMPLETE);
    EXPECT_EQ(r.body, "origin");
}

}  // namespace
