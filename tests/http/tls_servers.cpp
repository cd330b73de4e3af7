#include "tls_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "script_server.h"

namespace kivtest {

namespace {

// Runs argv to its end with its output to logfile; its exit status, or -1.
int RunToEnd(const std::vector<std::string> &argv, const std::string &logfile)
{
    ChildProcess child;
    if (!child.Start(argv, logfile))
        return -1;
    int status = 0;
    if (!child.Wait(60000, &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Port(int port)
{
    return std::to_string(port);
}

const char kCaConfig[] = R"([ca]
default_ca = kiv
[kiv]
dir = @DIR@
database = @DIR@/index.txt
new_certs_dir = @DIR@
serial = @DIR@/serial
default_md = sha256
default_days = 2
policy = anything
unique_subject = no
[anything]
commonName = supplied
[loopback]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[other]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
)";

}  // namespace

bool ChildProcess::Start(const std::vector<std::string> &argv, const std::string &logfile)
{
    // Everything the child needs is made before the fork: between fork and
    // exec only calls that are safe in a child of a threaded process.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int log = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_ = log >= 0 && null >= 0 ? fork() : -1;
    if (pid_ == 0) {
        // A test that crashes takes its servers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (log >= 0)
        close(log);
    if (null >= 0)
        close(null);
    return pid_ > 0;
}

void ChildProcess::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!ReapWithin(pid_, 5000)) {
        kill(pid_, SIGKILL);
        ReapWithin(pid_, 5000);
    }
    pid_ = -1;
}

bool ChildProcess::Wait(int timeoutms, int *status)
{
    if (pid_ <= 0 || !ReapWithin(pid_, timeoutms, status))
        return false;
    pid_ = -1;
    return true;
}

void ChildProcess::Kill()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    ReapWithin(pid_, 5000);
    pid_ = -1;
}

int FreeLoopbackPort()
{
    int port = 0;
    int fd = ListenLoopback(1, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool WaitForListener(int port, std::chrono::milliseconds limit)
{
    return WaitFor(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
            close(fd);
            return up;
        },
        limit);
}

bool HaveProgram(const char *name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// ---- Certificates

bool TestPki::Run(const std::vector<std::string> &argv)
{
    std::string log = dir_.file("openssl.log");
    if (RunToEnd(argv, log) == 0)
        return true;
    error_ = argv[1] + " failed: " + ReadFile(log);
    return false;
}

bool TestPki::Sign(const std::string &name, const std::string &extensions, const std::vector<std::string> &dates)
{
    std::vector<std::string> argv = {"openssl", "ca", "-batch", "-notext", "-config", dir_.file("ca.cnf"),
                                     "-cert", ca(), "-keyfile", dir_.file("ca.key"), "-in", dir_.file(name + ".csr"),
                                     "-out", dir_.file(name + ".pem"), "-extensions", extensions};
    argv.insert(argv.end(), dates.begin(), dates.end());
    return Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", dir_.file(name + ".key"), "-out", dir_.file(name + ".csr"), "-subj", "/CN=" + name}) &&
           Run(argv);
}

TestPki::TestPki()
{
    if (!HaveProgram("openssl")) {
        error_ = "the openssl program is not installed";
        return;
    }
    std::string config = kCaConfig;
    for (size_t at; (at = config.find("@DIR@")) != std::string::npos;)
        config.replace(at, 5, dir_.path());
    WriteFile(dir_.file("ca.cnf"), config);
    WriteFile(dir_.file("index.txt"), "");
    WriteFile(dir_.file("serial"), "1000\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto selfsigned = [&](const std::string &name, const std::vector<std::string> &extensions) {
        std::vector<std::string> argv = {"openssl", "req", "-x509"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        std::vector<std::string> rest = {"-keyout", dir_.file(name + ".key"), "-out", dir_.file(name + ".pem"),
                                         "-days", "2", "-subj", "/CN=Kivarena test " + name};
        argv.insert(argv.end(), rest.begin(), rest.end());
        argv.insert(argv.end(), extensions.begin(), extensions.end());
        return Run(argv);
    };
    ok_ = selfsigned("ca", {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"}) &&
          Sign("good", "loopback", {}) &&
          Sign("expired", "loopback", {"-startdate", "20200101000000Z", "-enddate", "20200102000000Z"}) &&
          Sign("wrongname", "other", {}) &&
          selfsigned("selfsigned", {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext",
                                    "basicConstraints=critical,CA:FALSE"});
}

// ---- nginx

Nginx::Nginx(const TestPki::Pair &pair, const std::string &root, const std::string &redirect, int tlsport)
{
    if (!HaveProgram("nginx"))
        return;
    tlsport_ = tlsport ? tlsport : FreeLoopbackPort();
    plainport_ = FreeLoopbackPort();
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_.file("nginx.pid") +
                       ";\nerror_log " + dir_.file("error.log") +
                       " info;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log off;\n  sendfile on;\n"
                       "  client_body_temp_path " + dir_.path() + ";\n  proxy_temp_path " + dir_.path() +
                       ";\n  fastcgi_temp_path " + dir_.path() + ";\n  uwsgi_temp_path " + dir_.path() +
                       ";\n  scgi_temp_path " + dir_.path() +
                       ";\n  types { application/octet-stream bin; image/png png; }\n"
                       "  server {\n    listen 127.0.0.1:" + Port(tlsport_) + " ssl;\n    ssl_certificate " +
                       pair.cert + ";\n    ssl_certificate_key " + pair.key + ";\n    root " + root + ";\n" +
                       (redirect.empty() ? "" : "    return 302 " + redirect + ";\n") +
                       "  }\n"
                       "  server {\n    listen 127.0.0.1:" + Port(plainport_) +
                       ";\n    return 301 https://127.0.0.1:" + Port(tlsport_) + "$request_uri;\n  }\n}\n";
    WriteFile(dir_.file("nginx.conf"), conf);
    if (!process_.Start({"nginx", "-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log")},
                        dir_.file("stdout.log")))
        return;
    ok_ = WaitForListener(tlsport_) && WaitForListener(plainport_);
}

// ---- openssl s_server

OpensslServer::OpensslServer(const TestPki::Pair &pair, const std::vector<std::string> &extra)
{
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + Port(port_),
                                     "-cert", pair.cert, "-key", pair.key,
                                     // Only the leaf goes out: no chain built from a trust store.
                                     "-no-CAfile", "-no-CApath", "-no-CAstore"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process_.Start(argv, dir_.file("log")))
        return;
    ok_ = WaitForListener(port_);
}

// ---- squid

Squid::Squid(const std::string &user, const std::string &password, const std::string &deniedhost)
{
    if (!HaveProgram("squid"))
        return;
    // squid runs as the proxy user: it must reach its folder and files.
    chmod(dir_.path().c_str(), 0777);
    port_ = FreeLoopbackPort();
    // Its shared memory is named after the service, in the machine's
    // /dev/shm: a name of its own keeps squids of other tests apart.
    static int serial;
    name_ = "kivtest" + std::to_string(getpid()) + "x" + std::to_string(++serial);
    std::string conf = "http_port 127.0.0.1:" + Port(port_) + "\npid_filename " + dir_.file("squid.pid") +
                       "\ncache_log " + dir_.file("cache.log") + "\naccess_log stdio:" + dir_.file("access.log") +
                       "\ncache deny all\ncache_mem 0 MB\nvisible_hostname kivtest\ndns_nameservers 127.0.0.1\n"
                       "cache_effective_user proxy\nshutdown_lifetime 0 seconds\ncoredump_dir " + dir_.path() +
                       "\nacl all_ports port 1-65535\nacl CONNECT method CONNECT\n";
    if (!deniedhost.empty())
        conf += "acl denied dst " + deniedhost + "\nhttp_access deny denied\n";
    if (!user.empty()) {
        std::string passwd = dir_.file("passwd");
        std::string hashlog = dir_.file("hash");
        if (RunToEnd({"openssl", "passwd", "-apr1", password}, hashlog) != 0)
            return;
        std::string hash = ReadFile(hashlog);
        WriteFile(passwd, user + ":" + hash);
        chmod(passwd.c_str(), 0644);
        conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwd +
                "\nauth_param basic realm kivtest\nacl users proxy_auth REQUIRED\nhttp_access deny !users\n";
    }
    conf += "http_access allow all\n";
    WriteFile(dir_.file("squid.conf"), conf);
    if (!process_.Start({"squid", "-N", "-n", name_, "-f", dir_.file("squid.conf")}, dir_.file("stdout.log")))
        return;
    ok_ = WaitForListener(port_);
}

Squid::~Squid()
{
    // Asked to stop, squid takes seconds to close its sockets; nothing of it
    // is kept, so it is killed.
    process_.Kill();
    // A squid that was killed leaves its segments behind.
    for (const char *segment : {"-cf__metadata.shm", "-cf__queues.shm", "-cf__readers.shm"})
        unlink(("/dev/shm/" + name_ + segment).c_str());
}

}  // namespace kivtest
