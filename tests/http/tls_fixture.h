// The fixture of the tests with real TLS servers and proxies: a private
// network (skipped when not root), a test CA trusted through SSL_CERT_FILE,
// no proxy from the environment, and a folder of files to serve.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fetch.h"
#include "test_support.h"
#include "tls_servers.h"

namespace kivtest {

class TlsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!EnterPrivateNetwork())
            GTEST_SKIP() << "needs root for a private network";
        ASSERT_TRUE(pki_.ok()) << pki_.error();
        ClearProxyEnvironment();
        setenv("SSL_CERT_FILE", pki_.ca().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        WriteFile(root_.file("engine.bin"), body_);
    }
    void TearDown() override
    {
        unsetenv("SSL_CERT_FILE");
        ClearProxyEnvironment();
    }

    // nginx with the good certificate, or null (the test then returns:
    // failed when nginx did not start, skipped when it is not installed).
    Nginx *StartNginx()
    {
        if (!HaveProgram("nginx")) {
            skipped_ = "nginx is not installed";
            return nullptr;
        }
        nginx_ = std::make_unique<Nginx>(pki_.good(), root_.path());
        EXPECT_TRUE(nginx_->ok()) << nginx_->log();
        return nginx_->ok() ? nginx_.get() : nullptr;
    }
    // squid, or null, as for nginx.
    Squid *StartSquid(const std::string &user = "", const std::string &password = "",
                      const std::string &denied = "")
    {
        if (!HaveProgram("squid")) {
            skipped_ = "squid is not installed";
            return nullptr;
        }
        squid_ = std::make_unique<Squid>(user, password, denied);
        EXPECT_TRUE(squid_->ok()) << "squid did not start";
        return squid_->ok() ? squid_.get() : nullptr;
    }
    static std::string Https(int port, const std::string &path, const std::string &host = "127.0.0.1")
    {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    static std::string ProxyUrl(int port, const std::string &credentials = "")
    {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
    }

    TestPki pki_;
    TempDir root_;
    std::string body_ = Pattern(3 * 1024 * 1024 + 17);
    std::unique_ptr<Nginx> nginx_;
    std::unique_ptr<Squid> squid_;
    std::string skipped_;
};

}  // namespace kivtest

// Starts a server into the variable, or ends the test: skipped when the
// program is not installed, failed when it did not start.
#define KIV_NEED(var, start)                \
    auto *var = (start);                    \
    if (!var) {                             \
        if (!HasFailure())                  \
            GTEST_SKIP() << skipped_;       \
        return;                             \
    }
