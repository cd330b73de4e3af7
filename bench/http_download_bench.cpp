// Download throughput and memory against curl, in the same run and from the
// same loopback server: a 256 MiB body sent plain, in 16 KiB chunks and in
// 1 KiB chunks, and the same body over TLS from nginx (a certificate the
// benchmark makes with the openssl program, trusted through SSL_CERT_FILE,
// and by curl through --cacert; both sides use the system's OpenSSL), each
// fetched two ways and compared like with like:
//   file:   this client (DL_Create, its worker, and a file sink behind the
//           download's stream interface that writes each piece as it
//           arrives, as the engine download does) against curl -o FILE;
//   memory: this client into the memory pipe (the whole body held) against
//           curl -o /dev/null.
// Both sides' times leave out process start-up: this client's from DL_Create
// to its completion callback, curl's its own -w %{time_total}. Each fetch runs
// in a child process so that its peak resident memory can be read from wait4.
// Rounds alternate the two sides (which goes first flips every round); the
// summary gives medians with quartiles and extremes, and the median of the
// round-by-round throughput ratios (curl's time over ours: above 1 is faster).
//
// Last, the time to the end of the TLS handshake against curl's
// %{time_appconnect}: both from the start of the fetch, connect, trust store
// and handshake. curl loads and initialises OpenSSL before its clock starts;
// this client binds it on its first https:// URL, timed apart.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_http_download [rounds [filter]]
// (needs curl, nginx and openssl on the PATH; 9 rounds unless told; with a
// filter, only the cases whose name holds it, "handshake" for the last).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "bench/bench_stats.h"
#include "http/download.h"
#include "http/http_conn.h"
#include "http/tls_bind.h"
#include "http/vfs_stream.h"
#include "sys/sys_atomic.h"

extern char **environ;

namespace {

using kivbench::CanConnect;
using kivbench::FreePort;

constexpr size_t kBodySize = 256u * 1024 * 1024;
// A fetch that takes longer than this is killed and counts as a failure.
constexpr unsigned kFetchDeadlineSeconds = 300;

int serverport;
pid_t serverpid = -1;
int tlsport;
pid_t nginxpid = -1;
std::string workdir;

// ---- The server: a child process holding the three encodings of one body.

struct Bodies {
    std::string plain, chunked16k, chunked1k;
};

std::string Encode(const std::string &body, size_t chunk)
{
    std::string out;
    out.reserve(body.size() + body.size() / chunk * 12 + 16);
    char line[32];
    for (size_t pos = 0; pos < body.size(); pos += chunk) {
        size_t n = std::min(chunk, body.size() - pos);
        out += std::string(line, static_cast<size_t>(snprintf(line, sizeof(line), "%zx\r\n", n)));
        out.append(body, pos, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

void SendAll(int fd, const char *data, size_t size)
{
    while (size) {
        ssize_t n = send(fd, data, std::min<size_t>(size, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void ServeOne(int fd, const Bodies *bodies)
{
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        request.append(buf, static_cast<size_t>(n));
    }
    const std::string *body = &bodies->plain;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n";
    if (request.find(" /chunked16k ") != std::string::npos || request.find(" /chunked1k ") != std::string::npos) {
        body = request.find(" /chunked16k ") != std::string::npos ? &bodies->chunked16k : &bodies->chunked1k;
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    }
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    SendAll(fd, head.data(), head.size());
    SendAll(fd, body->data(), body->size());
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    close(fd);
}

[[noreturn]] void ServerMain(int listenfd, int readyfd)
{
    Bodies bodies;
    bodies.plain.resize(kBodySize);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= kBodySize; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&bodies.plain[i], &x, 8);
    }
    bodies.chunked16k = Encode(bodies.plain, 16384);
    bodies.chunked1k = Encode(bodies.plain, 1024);
    char ready = 1;
    if (write(readyfd, &ready, 1) != 1)
        _exit(1);
    close(readyfd);
    for (;;) {
        int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread(ServeOne, fd, &bodies).detach();
    }
}

void StartServer()
{
    int listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listenfd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(listenfd, 16) != 0 ||
        getsockname(listenfd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        perror("listen");
        exit(1);
    }
    serverport = ntohs(addr.sin_port);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        exit(1);
    serverpid = fork();
    if (serverpid == 0) {
        close(ready[0]);
        ServerMain(listenfd, ready[1]);
    }
    close(ready[1]);
    close(listenfd);
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        fprintf(stderr, "the server did not start\n");
        exit(1);
    }
    close(ready[0]);
}

void StopServer()
{
    if (serverpid > 0) {
        kill(serverpid, SIGKILL);
        waitpid(serverpid, nullptr, 0);
    }
}

std::string Url(const char *path)
{
    return "http://127.0.0.1:" + std::to_string(serverport) + path;
}

// ---- nginx over TLS, serving the same body from a file.



// The body as the server sends it, written where nginx serves it.
bool WriteBodyFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<char> body(kBodySize);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= kBodySize; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&body[i], &x, 8);
    }
    bool ok = fwrite(body.data(), 1, body.size(), f) == body.size();
    return fclose(f) == 0 && ok;
}

bool StartNginx()
{
    std::string www = workdir + "/www";
    mkdir(www.c_str(), 0755);
    chmod(workdir.c_str(), 0755);
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                       workdir + "/key.pem -out " + workdir + "/cert.pem -days 2 -subj /CN=127.0.0.1 -addext " +
                       "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (system(make.c_str()) != 0 || !WriteBodyFile(www + "/plain"))
        return false;
    FILE *small = fopen((www + "/small").c_str(), "w");
    if (!small)
        return false;
    fputs("small\n", small);
    fclose(small);
    chmod((workdir + "/key.pem").c_str(), 0644);
    chmod((www + "/plain").c_str(), 0644);
    setenv("SSL_CERT_FILE", (workdir + "/cert.pem").c_str(), 1);
    tlsport = FreePort();
    std::string conf = workdir + "/nginx.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f)
        return false;
    fprintf(f,
            "worker_processes 1;\nerror_log %s/error.log;\npid %s/nginx.pid;\nevents { worker_connections 64; }\n"
            "http {\n  access_log off;\n  sendfile on;\n  server {\n    listen 127.0.0.1:%d ssl;\n"
            "    ssl_certificate %s/cert.pem;\n    ssl_certificate_key %s/key.pem;\n    root %s;\n  }\n}\n",
            workdir.c_str(), workdir.c_str(), tlsport, workdir.c_str(), workdir.c_str(), www.c_str());
    fclose(f);
    const char *argv[] = {"nginx", "-p", workdir.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr};
    if (posix_spawnp(&nginxpid, "nginx", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return false;
    for (int i = 0; i < 500 && !CanConnect(tlsport); i++)
        usleep(10000);
    return CanConnect(tlsport);
}

void StopNginx()
{
    if (nginxpid > 0) {
        kill(nginxpid, SIGTERM);
        waitpid(nginxpid, nullptr, 0);
    }
    std::string rm = "rm -rf " + workdir + "/www " + workdir + "/*.pem " + workdir + "/*.conf " + workdir +
                     "/*.log " + workdir + "/*_temp " + workdir + "/nginx.pid";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not clean %s\n", workdir.c_str());
}

std::string TlsUrl(const char *path)
{
    return "https://127.0.0.1:" + std::to_string(tlsport) + path;
}

// ---- One fetch in a child process.

enum class Sink { File, Memory };

struct Fetch {
    bool ok = false;
    double seconds = 0;
    long peakrsskib = 0;
    double cpuseconds = 0;  // user and system time of the whole fetching process
};

double CpuSeconds(const rusage &u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The file sink: every piece the worker receives goes straight to the file.
struct FileSink {
    vfsstream_t funcs;
    int fd;
    int64_t written;
    bool failed;
};

int FileSinkWrite(vfsstream_t *file, const void *buffer, int bytestowrite)
{
    auto *sink = reinterpret_cast<FileSink *>(file);
    const char *bytes = static_cast<const char *>(buffer);
    for (int off = 0; off < bytestowrite;) {
        ssize_t put = write(sink->fd, bytes + off, static_cast<size_t>(bytestowrite - off));
        if (put <= 0) {
            sink->failed = true;
            return -1;
        }
        off += static_cast<int>(put);
    }
    sink->written += bytestowrite;
    return bytestowrite;
}

int64_t FileSinkLength(vfsstream_t *file)
{
    return reinterpret_cast<FileSink *>(file)->written;
}

int FileSinkClose(vfsstream_t *file)
{
    auto *sink = reinterpret_cast<FileSink *>(file);
    close(sink->fd);
    delete sink;
    return 1;
}

vfsstream_t *OpenFileSink(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    auto *sink = new FileSink{};
    sink->funcs.WriteBytes = FileSinkWrite;
    sink->funcs.GetLen = FileSinkLength;
    sink->funcs.Close = FileSinkClose;
    sink->funcs.streamkind = 3;
    sink->fd = fd;
    return &sink->funcs;
}

// The completion callback (on the worker) notes the time and whether the
// whole body reached the stream; the worker closes the stream after it.
struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
};

void OnComplete(download_t *dl)
{
    auto *done = static_cast<Done *>(dl->user);
    auto at = std::chrono::steady_clock::now();
    bool ok = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE && dl->file &&
              dl->file->GetLen(dl->file) == static_cast<int64_t>(kBodySize);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->at = at;
    done->ok = ok;
    done->done = true;
    done->cv.notify_all();
}

// Runs in the child; writes the seconds from DL_Create to the completion
// callback to fd. Exit status 0 is success.
[[noreturn]] void ClientChild(const std::string &url, Sink sink, const std::string &path, int fd)
{
    alarm(kFetchDeadlineSeconds);
    Done done;
    auto start = std::chrono::steady_clock::now();
    download_t *dl = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
    if (!dl)
        _exit(2);
    dl->user = &done;
    vfsstream_t *stream = sink == Sink::File ? OpenFileSink(path.c_str()) : VFSPIPE_Open();
    if (!stream || !DL_CreateThread(dl, stream, OnComplete))
        _exit(3);
    {
        std::unique_lock<std::mutex> lock(done.mutex);
        done.cv.wait(lock, [&] { return done.done; });
    }
    DL_Close(dl);
    double seconds = std::chrono::duration<double>(done.at - start).count();
    ssize_t ignored = write(fd, &seconds, sizeof(seconds));
    (void)ignored;
    _exit(done.ok ? 0 : 4);
}

bool FileIsWhole(const std::string &path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kBodySize;
}

Fetch RunClient(const std::string &url, Sink sink)
{
    std::string path = workdir + "/client.out";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        ClientChild(url, sink, path, out[1]);
    }
    close(out[1]);
    Fetch fetch;
    double seconds = 0;
    if (read(out[0], &seconds, sizeof(seconds)) == sizeof(seconds))
        fetch.seconds = seconds;
    close(out[0]);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    fetch.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fetch.seconds > 0 &&
               (sink == Sink::Memory || FileIsWhole(path));
    fetch.peakrsskib = usage.ru_maxrss;
    fetch.cpuseconds = CpuSeconds(usage);
    unlink(path.c_str());
    return fetch;
}

Fetch RunCurl(const std::string &url, Sink sink)
{
    std::string path = sink == Sink::File ? workdir + "/curl.out" : "/dev/null";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string cafile = workdir + "/cert.pem";
    const char *argv[] = {"curl", "-s", "--cacert", cafile.c_str(), "-o", path.c_str(), "-w",
                          "%{time_total} %{size_download}", "--max-time", "300", url.c_str(), nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Fetch fetch;
    if (err != 0) {
        close(out[0]);
        return fetch;
    }
    std::string text;
    char buf[128];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    double seconds = 0;
    unsigned long long size = 0;
    if (sscanf(text.c_str(), "%lf %llu", &seconds, &size) == 2 && size == kBodySize &&
        (sink == Sink::Memory || FileIsWhole(path))) {
        fetch.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        fetch.seconds = seconds;
    }
    fetch.peakrsskib = usage.ru_maxrss;
    fetch.cpuseconds = CpuSeconds(usage);
    if (sink == Sink::File)
        unlink(path.c_str());
    return fetch;
}

// ---- The rounds and the summary.

struct Case {
    const char *name;
    const char *path;
    Sink sink;
    const char *peer;
    bool tls = false;
};

const Case kCases[] = {
    {"TLS from nginx, to a file", "/plain", Sink::File, "curl -o FILE", true},
    {"TLS from nginx, into memory", "/plain", Sink::Memory, "curl -o /dev/null", true},
    {"plain, to a file", "/plain", Sink::File, "curl -o FILE"},
    {"16 KiB chunks, to a file", "/chunked16k", Sink::File, "curl -o FILE"},
    {"1 KiB chunks, to a file", "/chunked1k", Sink::File, "curl -o FILE"},
    {"plain, into memory", "/plain", Sink::Memory, "curl -o /dev/null"},
    {"16 KiB chunks, into memory", "/chunked16k", Sink::Memory, "curl -o /dev/null"},
    {"1 KiB chunks, into memory", "/chunked1k", Sink::Memory, "curl -o /dev/null"},
};

double MiBPerSecond(double seconds)
{
    return static_cast<double>(kBodySize) / (1024.0 * 1024.0) / seconds;
}

// Runs the rounds of one case; false when a fetch failed.
bool RunCase(const Case &c, int rounds)
{
    std::vector<double> ourrate, peerrate, ratio, ourpeak, peerpeak, ourcpu, peercpu;
    for (int round = 0; round < rounds; round++) {
        Fetch ours, peer;
        for (int turn = 0; turn < 2; turn++) {
            std::string url = c.tls ? TlsUrl(c.path) : Url(c.path);
            if ((turn == 0) == (round % 2 == 0))
                ours = RunClient(url, c.sink);
            else
                peer = RunCurl(url, c.sink);
        }
        if (!ours.ok || !peer.ok) {
            fprintf(stderr, "%s: round %d failed (ours %s, curl %s)\n", c.name, round, ours.ok ? "ok" : "failed",
                    peer.ok ? "ok" : "failed");
            return false;
        }
        ourrate.push_back(MiBPerSecond(ours.seconds));
        peerrate.push_back(MiBPerSecond(peer.seconds));
        ratio.push_back(peer.seconds / ours.seconds);
        ourpeak.push_back(static_cast<double>(ours.peakrsskib) / 1024.0);
        ourcpu.push_back(ours.cpuseconds * 1000);
        peercpu.push_back(peer.cpuseconds * 1000);
        peerpeak.push_back(static_cast<double>(peer.peakrsskib) / 1024.0);
    }
    printf("\n%s, %d rounds: median [quartiles] (extremes)\n", c.name, rounds);
    kivbench::PrintSpread("this client, MiB/s", kivbench::Summarise(ourrate), 1, "");
    kivbench::PrintSpread(c.peer, kivbench::Summarise(peerrate), 1, "");
    kivbench::PrintSpread("throughput ratio, round by round", kivbench::Summarise(ratio), 1, "");
    kivbench::PrintSpread("this client, peak resident MiB", kivbench::Summarise(ourpeak), 1, "");
    kivbench::PrintSpread("curl, peak resident MiB", kivbench::Summarise(peerpeak), 1, "");
    kivbench::PrintSpread("this client, CPU time", kivbench::Summarise(ourcpu), 1, "ms");
    kivbench::PrintSpread("curl, CPU time", kivbench::Summarise(peercpu), 1, "ms");
    return true;
}

// ---- Time to the end of the handshake.

// Connects and shakes hands as a download does, stepping the exchange on
// this thread; seconds from the start to the handshake's end, or -1.
double HandshakeOnce(const std::string &url)
{
    auto start = std::chrono::steady_clock::now();
    download_t *dl = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
    if (!dl)
        return -1;
    HTTPDL_Establish(dl);
    double seconds = -1;
    httpconn_t *con = dl->connection;
    while (con && Sys_AtomicLoad(&dl->status) != DLS_FAILED && con->phase == PHASE_HANDSHAKE) {
        pollfd pfd = {con->sock, con->tlswant ? con->tlswant : static_cast<short>(POLLOUT), 0};
        poll(&pfd, 1, 1000);
        if (!HTTP_DL_Work(dl))
            break;
    }
    if (con && con->phase == PHASE_REQUEST)
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    DL_Close(dl);
    return seconds;
}

// In a child process: binding libssl, then the first handshake (which makes
// the client context and reads the trust store, as curl does in its time)
// and a second one (the context kept). All three written to the parent.
bool ClientHandshakes(const std::string &url, double *bind, double *first, double *second)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        alarm(60);
        auto start = std::chrono::steady_clock::now();
        bool bound = TLS_Bind();
        double times[3] = {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0, 0};
        times[1] = HandshakeOnce(url);
        times[2] = HandshakeOnce(url);
        ssize_t ignored = write(out[1], times, sizeof(times));
        (void)ignored;
        _exit(bound && times[1] > 0 && times[2] > 0 ? 0 : 1);
    }
    close(out[1]);
    double times[3] = {0, 0, 0};
    bool got = read(out[0], times, sizeof(times)) == sizeof(times);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *bind = times[0];
    *first = times[1];
    *second = times[2];
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double CurlAppconnect(const std::string &url)
{
    std::string command = "curl -s --cacert " + workdir + "/cert.pem -o /dev/null -w '%{time_appconnect}' " + url;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    double seconds = -1;
    if (fscanf(p, "%lf", &seconds) != 1)
        seconds = -1;
    pclose(p);
    return seconds;
}

bool RunHandshakes(int rounds)
{
    std::vector<double> bind, first, second, curl, ratiofirst, ratiosecond;
    std::string url = TlsUrl("/small");
    for (int round = 0; round < rounds * 3; round++) {
        double a = 0, b = 0, c = 0, d = 0;
        for (int turn = 0; turn < 2; turn++) {
            if ((turn == 0) == (round % 2 == 0)) {
                if (!ClientHandshakes(url, &d, &a, &b))
                    return false;
            } else {
                c = CurlAppconnect(url);
            }
        }
        if (c <= 0)
            return false;
        bind.push_back(d * 1000);
        first.push_back(a * 1000);
        second.push_back(b * 1000);
        curl.push_back(c * 1000);
        ratiofirst.push_back(a / c);
        ratiosecond.push_back(b / c);
    }
    printf("\nTLS handshake from nginx (ECDSA P-256; TLS 1.2, nginx 1.22's newest by default), %d rounds: median "
           "[quartiles] (extremes)\n",
           rounds * 3);
    kivbench::PrintSpread("this client, binding libssl", kivbench::Summarise(bind), 1, "ms");
    kivbench::PrintSpread("this client, first handshake", kivbench::Summarise(first), 1, "ms");
    kivbench::PrintSpread("this client, second (context kept)", kivbench::Summarise(second), 1, "ms");
    kivbench::PrintSpread("curl %{time_appconnect}", kivbench::Summarise(curl), 1, "ms");
    kivbench::PrintSpread("ratio (first / curl), by round", kivbench::Summarise(ratiofirst), 1, "");
    kivbench::PrintSpread("ratio (second / curl), by round", kivbench::Summarise(ratiosecond), 1, "");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = argc > 1 ? atoi(argv[1]) : 9;
    if (rounds < 1)
        rounds = 1;
    char templ[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    workdir = templ;
    StartServer();
    if (!StartNginx()) {
        fprintf(stderr, "nginx over TLS did not start (needs nginx and openssl)\n");
        StopServer();
        return 1;
    }
    printf("256 MiB body from a loopback server; this client against curl in the same run\n");
    const char *filter = argc > 2 ? argv[2] : "";
    bool ok = true;
    for (const Case &c : kCases)
        if (strstr(c.name, filter))
            ok = RunCase(c, rounds) && ok;
    if (strstr("TLS handshake", filter))
        ok = RunHandshakes(rounds) && ok;
    StopNginx();
    StopServer();
    rmdir(workdir.c_str());
    return ok ? 0 : 1;
}
