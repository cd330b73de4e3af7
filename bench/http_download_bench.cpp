// Download throughput and memory against curl, in the same run and from the
// same loopback server: a 256 MiB body sent plain, in 16 KiB chunks and in
// 1 KiB chunks. This client's figure covers the whole path the engine
// installation takes: DL_Create, the worker, the memory pipe, and a completion
// callback that drains the pipe into a file in 8192-byte pieces. curl writes
// the same body to a file. Each fetch runs in a child process so that its
// peak resident memory can be read from wait4.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_http_download
// (needs curl on the PATH). The summary after the table gives the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/download.h"
#include "http/vfs_stream.h"
#include "sys/sys_atomic.h"

extern char **environ;

namespace {

constexpr size_t kBodySize = 256u * 1024 * 1024;
// A fetch that takes longer than this is killed and counts as a failure.
constexpr unsigned kFetchDeadlineSeconds = 300;

int serverport;
pid_t serverpid = -1;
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

// ---- One fetch in a child process.

struct Fetch {
    bool ok = false;
    double seconds = 0;          // the whole fetch, the file written
    double receiveseconds = 0;   // until the body was in memory (this client only)
    long peakrsskib = 0;
};

// Drains the finished download into the output file, 8192 bytes at a time.
struct Drain {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    const char *path;
    std::chrono::steady_clock::time_point received;  // when the callback began
};

void DrainToFile(download_t *dl)
{
    auto *drain = static_cast<Drain *>(dl->user);
    drain->received = std::chrono::steady_clock::now();
    bool ok = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE;
    int fd = open(drain->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[8192];
    size_t total = 0;
    int n;
    while ((n = dl->file->ReadBytes(dl->file, buf, sizeof(buf))) > 0) {
        if (write(fd, buf, static_cast<size_t>(n)) != n)
            ok = false;
        total += static_cast<size_t>(n);
    }
    close(fd);
    dl->file->Close(dl->file);
    dl->file = nullptr;
    std::lock_guard<std::mutex> lock(drain->mutex);
    drain->ok = ok && total == kBodySize;
    drain->done = true;
    drain->cv.notify_all();
}

// Runs in the child; writes the seconds until the callback began and until the
// file was written to fd. Exit status 0 is success.
[[noreturn]] void ClientChild(const std::string &url, const std::string &path, int fd)
{
    alarm(kFetchDeadlineSeconds);
    Drain drain;
    drain.path = path.c_str();
    auto start = std::chrono::steady_clock::now();
    download_t *dl = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
    if (!dl)
        _exit(2);
    dl->user = &drain;
    if (!DL_CreateThread(dl, VFSPIPE_Open(), DrainToFile))
        _exit(3);
    {
        std::unique_lock<std::mutex> lock(drain.mutex);
        drain.cv.wait(lock, [&] { return drain.done; });
    }
    DL_Close(dl);
    double seconds[2] = {std::chrono::duration<double>(drain.received - start).count(),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    ssize_t ignored = write(fd, seconds, sizeof(seconds));
    (void)ignored;
    _exit(drain.ok ? 0 : 4);
}

Fetch RunClient(const std::string &url)
{
    std::string path = workdir + "/client.out";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        ClientChild(url, path, out[1]);
    }
    close(out[1]);
    Fetch fetch;
    double seconds[2] = {0, 0};
    if (read(out[0], seconds, sizeof(seconds)) == sizeof(seconds)) {
        fetch.receiveseconds = seconds[0];
        fetch.seconds = seconds[1];
    }
    close(out[0]);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    fetch.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fetch.seconds > 0;
    fetch.peakrsskib = usage.ru_maxrss;
    unlink(path.c_str());
    return fetch;
}

// curl's own transfer time (-w %{time_total}) leaves out its start-up.
Fetch RunCurl(const std::string &url)
{
    std::string path = workdir + "/curl.out";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char *argv[] = {"curl", "-s", "-o", path.c_str(), "-w", "%{time_total} %{size_download}",
                          "--max-time", "300", url.c_str(), nullptr};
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
    struct stat st = {};
    bool written = stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kBodySize;
    if (sscanf(text.c_str(), "%lf %llu", &seconds, &size) == 2 && size == kBodySize && written) {
        fetch.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        fetch.seconds = seconds;
    }
    fetch.peakrsskib = usage.ru_maxrss;
    unlink(path.c_str());
    return fetch;
}

// ---- The benchmarks and the summary.

struct Totals {
    double seconds = 0;
    double receiveseconds = 0;
    int fetches = 0;
    long peakrsskib = 0;
};
std::map<std::string, Totals> totals;

void Measure(benchmark::State &state, const char *key, const char *path, Fetch (*run)(const std::string &))
{
    Totals &t = totals[key];
    for (auto _ : state) {
        Fetch fetch = run(Url(path));
        if (!fetch.ok) {
            state.SkipWithError("fetch failed");
            break;
        }
        state.SetIterationTime(fetch.seconds);
        t.seconds += fetch.seconds;
        t.receiveseconds += fetch.receiveseconds;
        t.fetches++;
        t.peakrsskib = std::max(t.peakrsskib, fetch.peakrsskib);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    state.counters["peak_rss_MiB"] = static_cast<double>(t.peakrsskib) / 1024.0;
    state.counters["rss_per_body"] = static_cast<double>(t.peakrsskib) * 1024.0 / static_cast<double>(kBodySize);
}

#define KIV_FETCH_BENCH(kind, path)                                                                     \
    void BM_Client_##kind(benchmark::State &state) { Measure(state, "client " #kind, path, RunClient); } \
    void BM_Curl_##kind(benchmark::State &state) { Measure(state, "curl " #kind, path, RunCurl); }      \
    BENCHMARK(BM_Client_##kind)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);          \
    BENCHMARK(BM_Curl_##kind)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

KIV_FETCH_BENCH(plain, "/plain")
KIV_FETCH_BENCH(chunked16k, "/chunked16k")
KIV_FETCH_BENCH(chunked1k, "/chunked1k")

// Throughput in MiB/s over all fetches of one benchmark.
double Rate(const Totals &t, double seconds)
{
    return static_cast<double>(kBodySize) / (1024.0 * 1024.0) * t.fetches / seconds;
}

void PrintSummary()
{
    printf("\nWhole path: this client with the file written from the pipe afterwards, against curl.\n");
    printf("Received: this client until the completion callback begins (the body in memory).\n");
    printf("%-12s %12s %12s %12s %8s %10s %10s\n", "body", "client MiB/s", "curl MiB/s", "recv MiB/s", "ratio",
           "recv ratio", "peak/body");
    for (const char *kind : {"plain", "chunked16k", "chunked1k"}) {
        const Totals &client = totals[std::string("client ") + kind];
        const Totals &curl = totals[std::string("curl ") + kind];
        if (!client.fetches || !curl.fetches)
            continue;
        double whole = Rate(client, client.seconds), received = Rate(client, client.receiveseconds);
        double peer = Rate(curl, curl.seconds);
        printf("%-12s %12.1f %12.1f %12.1f %8.2f %10.2f %10.2f\n", kind, whole, peer, received, whole / peer,
               received / peer, static_cast<double>(client.peakrsskib) * 1024.0 / static_cast<double>(kBodySize));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    char templ[] = "/tmp/kivbench.XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    workdir = templ;
    StartServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopServer();
    rmdir(workdir.c_str());
    PrintSummary();
    return 0;
}
