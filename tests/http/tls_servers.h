// Real TLS servers and proxies for the download tests, run as child
// processes: certificates made at test time with the openssl program, nginx
// serving files over TLS (and redirecting its plain port there), openssl
// s_server for the odd handshakes, squid as the proxy. Each stops its
// process by its id when it goes. A test that uses them enters a private
// network first (kivtest::EnterPrivateNetwork), so the fixed ports they are
// given are its own.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <string>
#include <vector>

#include "test_support.h"

namespace kivtest {

// A test CA and the server certificates signed by it, all for the names a
// loopback server has ("localhost", 127.0.0.1 and ::1) unless said.
class TestPki {
public:
    TestPki();
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // The CA's certificate: what SSL_CERT_FILE names for the client to trust.
    std::string ca() const { return dir_.file("ca.pem"); }
    struct Pair {
        std::string cert, key;
    };
    Pair good() const { return Leaf("good"); }
    Pair expired() const { return Leaf("expired"); }      // valid for a day in 2020
    Pair wrongname() const { return Leaf("wrongname"); }  // for other.test only
    Pair selfsigned() const { return Leaf("selfsigned"); }  // signed by itself, not the CA

private:
    Pair Leaf(const std::string &name) const { return {dir_.file(name + ".pem"), dir_.file(name + ".key")}; }
    bool Run(const std::vector<std::string> &argv);
    bool Sign(const std::string &name, const std::string &extensions, const std::vector<std::string> &dates);

    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

// A child process, stopped with SIGTERM (then SIGKILL) when the object goes,
// and killed when the thread that started it ends (a test that crashed).
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Starts argv[0] from the PATH with its output to logfile. False when it
    // could not be started.
    bool Start(const std::vector<std::string> &argv, const std::string &logfile);
    void Stop();
    // Waits at most timeoutms for it to end by itself; true when it did.
    bool Wait(int timeoutms, int *status);
    // Kills it at once (SIGKILL), as a crash would.
    void Kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A free loopback port of this network, for a server to be started on.
int FreeLoopbackPort();
// Waits until something accepts connections on the loopback port.
bool WaitForListener(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));
// True when the program is on the PATH.
bool HaveProgram(const char *name);

// nginx serving root over TLS on tlsport() with the certificate pair, and on
// plainport() answering every plain request with "301 Moved Permanently" to
// the same path on https://127.0.0.1:tlsport(). With a redirect, the TLS
// server answers every request with "302 Found" to it instead. A TLS port
// given is used instead of a free one (a build setting may name it).
class Nginx {
public:
    Nginx(const TestPki::Pair &pair, const std::string &root, const std::string &redirect = "", int tlsport = 0);
    bool ok() const { return ok_; }
    int tlsport() const { return tlsport_; }
    int plainport() const { return plainport_; }
    std::string log() const { return ReadFile(dir_.file("error.log")); }

private:
    TempDir dir_;
    ChildProcess process_;
    int tlsport_ = 0, plainport_ = 0;
    bool ok_ = false;
};

// openssl s_server with the pair and the extra arguments, answering with a
// status page (-www).
class OpensslServer {
public:
    OpensslServer(const TestPki::Pair &pair, const std::vector<std::string> &extra = {});
    bool ok() const { return ok_; }
    int port() const { return port_; }

private:
    TempDir dir_;
    ChildProcess process_;
    int port_ = 0;
    bool ok_ = false;
};

// squid on port(), passing plain requests on and opening CONNECT tunnels to
// any port. With a user, it asks for Basic credentials (407 without them).
// Requests for deniedhost are refused (403).
class Squid {
public:
    explicit Squid(const std::string &user = "", const std::string &password = "",
                   const std::string &deniedhost = "");
    ~Squid();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // The requests squid served, one access-log line each.
    std::string accesslog() const { return ReadFile(dir_.file("access.log")); }
    std::string accesslogpath() const { return dir_.file("access.log"); }
    void Kill() { process_.Kill(); }

private:
    TempDir dir_;
    std::string name_;
    ChildProcess process_;
    int port_ = 0;
    bool ok_ = false;
};

}  // namespace kivtest
