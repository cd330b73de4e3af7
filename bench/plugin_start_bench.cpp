// Time from Plug_StartContext, with the engine installed, to the engine
// reading its first input line, in a host that has touched 2 GiB of memory
// (a browser's size). The core creates the engine with a vfork-style clone
// and confines it where the kernel can (Landlock and the system-call filter,
// the default "auto" mode), entering the Landlock ruleset it keeps between
// starts. The peers in the same run are a confined start that builds the
// ruleset anew (as the first start of a browser session does), the same
// start with confinement off, and what fork and execv do from the same large
// host. Each round runs the four once, in an order that rotates from round to
// round; the summary gives medians with quartiles and extremes and the
// medians of the round-by-round ratios of the confined starts to the
// unconfined one.
//
// A fifth peer is the same confined start with signed releases on (a
// publisher key built in, the release state naming the installed engine as
// an accepted release): it checks the engine against the release state and
// starts the description's fetch in the background, which a loopback
// responder of this program answers with 304 Not Modified, as an unchanged
// description is. The start is not held for the fetch; between rounds the
// benchmark lets the fetch settle, untimed. Its figure is the difference to
// the pinned confined start, round by round.
//
// The plug-in is given the engine's digest, as a release is built with one:
// every start checks the installed engine against its seal (written by a
// warm-up start that hashes it once), as a browser's starts do.
//
// The engine stamps the moment it read its line (CLOCK_MONOTONIC, one clock
// for every process), so the figure does not depend on how soon the waiter
// wakes; the waiter sleeps on a condition, so it takes no processor time
// from the plug-in's threads meanwhile.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_plugin_start [rounds]
// (200 rounds unless told).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_digest.h"
#include "bench/bench_engine_probe.h"
#include "bench/bench_stats.h"
#include "plugin/plug_context.h"
#include "plugin/plug_install.h"
#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_ruleset.h"
#include "plugin/plug_release.h"
#include "plugin/plug_releasestate.h"
#include "plugin/plug_enginedirs.h"
#include "bench/bench_net.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace {

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The lower-case hex SHA-256 of a file.
std::string FileDigest(const std::string &path)
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char piece[65536];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, piece, sizeof(piece))) > 0)
        Digest_Sha256Update(&sha, piece, static_cast<size_t>(got));
    if (fd >= 0)
        close(fd);
    return kivbench::DigestHex(&sha);
}

// A home with the engine installed, and 2 GiB touched.
struct Host {
    std::string home;
    std::string engine;
    std::string digest;

    Host()
    {
        char templ[] = "/tmp/kivbench.XXXXXX";
        home = mkdtemp(templ);
        std::filesystem::create_directories(home + "/.kiv");
        engine = home + "/.kiv/curtestgl";
        std::filesystem::copy_file(KIVBENCH_ENGINE, engine);
        chmod(engine.c_str(), 0755);
        setenv("HOME", home.c_str(), 1);
        // The plug-in's own files go below this home, not a state folder
        // of the user's.
        unsetenv("XDG_STATE_HOME");
        digest = FileDigest(engine);
        plug_enginesha256 = digest.c_str();
        // The mode is this benchmark's to choose, round by round.
        unsetenv("KIV_ENGINE_CONFINEMENT");
        size_t size = size_t{2} << 30;
        void *ballast = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ballast == MAP_FAILED) {
            perror("the host's 2 GiB");
            exit(1);
        }
        memset(ballast, 1, size);
        Plug_GetFuncs(1);
    }
    ~Host() { std::filesystem::remove_all(home); }
};

using kivbench::OnStatus;
using kivbench::Probe;

// A loopback server that answers every request with 304 Not Modified: the
// description has not changed since it was accepted. Counts its answers.
struct Unchanged {
    int port = 0;
    std::atomic<int> answered{0};
    Unchanged()
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(s, 16) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("the 304 responder");
            exit(1);
        }
        port = ntohs(a.sin_port);
        std::thread([this, s] {
            for (;;) {
                int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                std::string request;
                char buf[2048];
                ssize_t got;
                while (request.find("\r\n\r\n") == std::string::npos && (got = read(c, buf, sizeof(buf))) > 0)
                    request.append(buf, static_cast<size_t>(got));
                const char reply[] = "HTTP/1.1 304 Not Modified\r\nETag: \"kivbench\"\r\nConnection: close\r\n\r\n";
                ssize_t unused = write(c, reply, sizeof(reply) - 1);
                (void)unused;
                close(c);
                answered++;
            }
        }).detach();
    }
};

// A publisher's key (any valid one: no description is verified here) and
// the release state that names the installed engine as release 1.
const char kBenchKey[] = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

bool WriteAcceptedState(const Host &host, const std::string &url)
{
    plugreleasestate_t state = {};
    state.hasaccepted = 1;
    state.accepted.version = 1;
    state.accepted.minimum = 1;
    state.accepted.size = std::filesystem::file_size(host.engine);
    Q_strncpyz(state.accepted.sha256, host.digest.c_str(), sizeof(state.accepted.sha256));
    state.accepted.expires = 4102444800;  // 2100
    Q_strncpyz(state.accepted.url, url.c_str(), sizeof(state.accepted.url));
    state.hasinstalled = 1;
    state.installedversion = 1;
    Q_strncpyz(state.installedsha256, host.digest.c_str(), sizeof(state.installedsha256));
    Q_strncpyz(state.etag, "\"kivbench\"", sizeof(state.etag));
    int missing;
    int statefd = Plug_OpenStateDirectory(-1, 0, &missing);
    bool ok = statefd >= 0 && Plug_WriteReleaseState(statefd, &state);
    if (statefd >= 0)
        close(statefd);
    return ok;
}

// Signed releases on or off (the pinned digest), as a build would set them.
void UseReleases(const Host &host, bool on, const std::string &releaseurl)
{
    plug_enginepubkeys = on ? kBenchKey : "";
    plug_releaseurl = releaseurl.c_str();
    plug_enginesha256 = host.digest.c_str();  // the releases' target replaces it
}

// One start to the engine's first line in the given mode, in seconds; -1
// when it did not start, or (confined asked) the engine ran unconfined.
// anew: the kept ruleset is dropped first, so this start builds one.
double PluginStart(Probe *probe, int mode, bool anew = false)
{
    plug_confinement = mode;
    if (anew)
        Plug_DropRuleset();
    {
        std::lock_guard<std::mutex> hold(probe->lock);
        probe->readat = 0;
    }
    int64_t start = NowNs();
    if (!Plug_StartContext(probe->ctx))
        return -1;
    int64_t readat = 0;
    {
        std::unique_lock<std::mutex> hold(probe->lock);
        if (probe->cond.wait_for(hold, std::chrono::seconds(10), [&] { return probe->readat != 0; }))
            readat = probe->readat;
    }
    bool confined = Sys_AtomicLoad(&probe->ctx->engineconfined) != 0;
    Plug_StopContext(probe->ctx, 1);
    if (!readat || confined != (mode != PLUG_CONFINE_OFF))
        return -1;
    return static_cast<double>(readat - start) / 1e9;
}

// The peer: pipes, the first line written, fork, and execv in the child.
double ForkExecStart(const Host &host)
{
    char *argv[] = {const_cast<char *>(host.engine.c_str()), nullptr};
    int64_t start = NowNs();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const char first[] = "vid_recenter 0 0 640 480 0x1\n";
    ssize_t unused = write(in[1], first, sizeof(first) - 1);
    (void)unused;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv);
        _exit(1);
    }
    close(in[0]);
    close(out[1]);
    char line[64] = {};
    ssize_t got = pid > 0 ? read(out[0], line, sizeof(line) - 1) : -1;
    close(in[1]);
    close(out[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return got > 7 ? static_cast<double>(atoll(line + 7) - start) / 1e9 : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    if (rounds < 1)
        rounds = 1;
    Host host;
    Probe probe;
    plugbrowserfuncs_t callbacks = {nullptr, OnStatus};
    probe.ctx = Plug_CreateContext(&probe, &callbacks);
    // Hashes the engine and seals it: every timed start finds the seal.
    if (PluginStart(&probe, PLUG_CONFINE_OFF) < 0)
        fprintf(stderr, "the warm-up start failed\n");
    Unchanged responder;
    std::string releaseurl = "http://127.0.0.1:" + std::to_string(responder.port) + "/engine.release";
    if (!WriteAcceptedState(host, "http://127.0.0.1:1/engine"))
        fprintf(stderr, "the release state could not be written\n");
    std::vector<double> confined, anew, unconfined, forkexec, ratio, anewratio, release, releaseadded;
    int failed = 0;
    for (int round = 0; round < rounds; round++) {
        double t[5] = {-1, -1, -1, -1, -1};
        for (int turn = 0; turn < 5; turn++) {
            int which = (turn + round) % 5;
            if (which == 0) {
                t[0] = PluginStart(&probe, PLUG_CONFINE_AUTO);
            } else if (which == 1) {
                t[1] = PluginStart(&probe, PLUG_CONFINE_AUTO, true);
            } else if (which == 2) {
                t[2] = PluginStart(&probe, PLUG_CONFINE_OFF);
            } else if (which == 3) {
                t[3] = ForkExecStart(host);
            } else {
                UseReleases(host, true, releaseurl);
                int before = responder.answered;
                t[4] = PluginStart(&probe, PLUG_CONFINE_AUTO);
                // Untimed: the fetch this start began is answered and settles.
                for (int i = 0; i < 2000 && responder.answered == before; i++)
                    usleep(500);
                usleep(2000);
                UseReleases(host, false, releaseurl);
            }
        }
        if (t[0] < 0 || t[1] < 0 || t[2] < 0 || t[3] < 0 || t[4] < 0) {
            if (++failed == 1)
                fprintf(stderr,
                        "round %d failed (confined %.6f s, anew %.6f s, unconfined %.6f s, fork %.6f s, release %.6f s)\n",
                        round, t[0], t[1], t[2], t[3], t[4]);
            continue;
        }
        release.push_back(t[4]);
        releaseadded.push_back(t[4] - t[0]);
        confined.push_back(t[0]);
        anew.push_back(t[1]);
        unconfined.push_back(t[2]);
        forkexec.push_back(t[3]);
        ratio.push_back(t[0] / t[2]);
        anewratio.push_back(t[1] / t[2]);
    }
    Plug_DestroyContext(probe.ctx);
    if (failed)
        fprintf(stderr, "%d of %d rounds failed (no Landlock here?)\n", failed, rounds);
    if (confined.empty())
        return 1;
    printf("start to the engine's first line, 2 GiB touched, %zu rounds: median [quartiles] (extremes)\n",
           confined.size());
    kivbench::PrintSpread("plug-in, confined (auto)", kivbench::Summarise(confined), 1e3, "ms");
    kivbench::PrintSpread("plug-in, confined, built anew", kivbench::Summarise(anew), 1e3, "ms");
    kivbench::PrintSpread("plug-in, confinement off", kivbench::Summarise(unconfined), 1e3, "ms");
    kivbench::PrintSpread("plug-in, confined, signed releases", kivbench::Summarise(release), 1e3, "ms");
    kivbench::PrintSpread("fork + execv", kivbench::Summarise(forkexec), 1e3, "ms");
    kivbench::PrintSpread("confined / off, round by round", kivbench::Summarise(ratio), 1, "");
    kivbench::PrintSpread("built anew / off, round by round", kivbench::Summarise(anewratio), 1, "");
    kivbench::PrintSpread("releases - pinned (confined), round by round", kivbench::Summarise(releaseadded), 1e3, "ms");
    return failed ? 1 : 0;
}
