// Time from Plug_StartContext, with the engine installed, to the engine
// reading its first input line, in a host that has touched 2 GiB of memory
// (a browser's size). The core creates the engine with a vfork-style clone
// and confines it where the kernel can; the peers in the same run are the
// same start unconfined (interleaved with the confined one, pair by pair)
// and what fork and execv do, from the same large host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/plug_context.h"
#include "plugin/plug_process_confine.h"

namespace {

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Host {
    std::string home;
    std::string engine;
    void *ballast = nullptr;

    Host()
    {
        char templ[] = "/tmp/kivbench.XXXXXX";
        home = mkdtemp(templ);
        std::filesystem::create_directories(home + "/.kiv");
        engine = home + "/.kiv/curtestgl";
        std::filesystem::copy_file(KIVBENCH_ENGINE, engine);
        chmod(engine.c_str(), 0755);
        setenv("HOME", home.c_str(), 1);
        // 2 GiB, every page touched, as a large browser process has.
        size_t size = size_t{2} << 30;
        ballast = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ballast != MAP_FAILED)
            memset(ballast, 1, size);
        Plug_GetFuncs(1);
    }
    ~Host() { std::filesystem::remove_all(home); }
};

Host &TheHost()
{
    static Host host;
    return host;
}

// The engine reports when it read its first line as its status.
struct Probe {
    pluginctx_t *ctx = nullptr;
    std::atomic<int64_t> readat{0};
};

void OnStatus(void *instance)
{
    auto *probe = static_cast<Probe *>(instance);
    Plug_LockPlugin(probe->ctx, 1);
    long long when = atoll(probe->ctx->statusmessage);
    Plug_LockPlugin(probe->ctx, 0);
    if (when > 0)
        probe->readat.store(when);
}

// One start to the engine's first line, in seconds.
double TimeOneStart(Probe *probe)
{
    probe->readat.store(0);
    int64_t start = NowNs();
    if (!Plug_StartContext(probe->ctx))
        return -1;
    while (!probe->readat.load())
        ;
    double seconds = static_cast<double>(probe->readat.load() - start) / 1e9;
    Plug_StopContext(probe->ctx, 1);
    return seconds;
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Confined and unconfined starts in turn, the order swapped every pair; the
// iteration time is the confined start, the counters give both medians with
// their quartiles and the median of the pairwise ratios.
void BM_ConfinedAgainstUnconfinedStart(benchmark::State &state)
{
    TheHost();
    Probe probe;
    plugbrowserfuncs_t callbacks = {nullptr, OnStatus};
    probe.ctx = Plug_CreateContext(&probe, &callbacks);
    int saved = plug_confinement;
    std::vector<double> confined, unconfined, ratio;
    bool confinedfirst = true;
    for (auto _ : state) {
        double t[2];
        for (int turn = 0; turn < 2; turn++) {
            bool confine = (turn == 0) == confinedfirst;
            plug_confinement = confine ? PLUG_CONFINE_REQUIRE : PLUG_CONFINE_OFF;
            t[confine ? 0 : 1] = TimeOneStart(&probe);
        }
        confinedfirst = !confinedfirst;
        if (t[0] < 0 || t[1] < 0) {
            state.SkipWithError("start refused (no Landlock here?)");
            break;
        }
        confined.push_back(t[0]);
        unconfined.push_back(t[1]);
        ratio.push_back(t[0] / t[1]);
        state.SetIterationTime(t[0]);
    }
    plug_confinement = saved;
    Plug_DestroyContext(probe.ctx);
    if (!confined.empty()) {
        state.counters["confined_us"] = Quantile(confined, 0.5) * 1e6;
        state.counters["confined_q1_us"] = Quantile(confined, 0.25) * 1e6;
        state.counters["confined_q3_us"] = Quantile(confined, 0.75) * 1e6;
        state.counters["unconfined_us"] = Quantile(unconfined, 0.5) * 1e6;
        state.counters["unconfined_q1_us"] = Quantile(unconfined, 0.25) * 1e6;
        state.counters["unconfined_q3_us"] = Quantile(unconfined, 0.75) * 1e6;
        state.counters["ratio"] = Quantile(ratio, 0.5);
    }
    state.SetLabel("confined vs unconfined, interleaved");
}
BENCHMARK(BM_ConfinedAgainstUnconfinedStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_StartContextToFirstLine(benchmark::State &state)
{
    TheHost();
    Probe probe;
    plugbrowserfuncs_t callbacks = {nullptr, OnStatus};
    probe.ctx = Plug_CreateContext(&probe, &callbacks);
    for (auto _ : state) {
        probe.readat.store(0);
        int64_t start = NowNs();
        if (!Plug_StartContext(probe.ctx)) {
            state.SkipWithError("start refused");
            break;
        }
        while (!probe.readat.load())
            ;
        state.SetIterationTime(static_cast<double>(probe.readat.load() - start) / 1e9);
        Plug_StopContext(probe.ctx, 1);
    }
    Plug_DestroyContext(probe.ctx);
    state.SetLabel("clone, confined where the kernel can");
}
BENCHMARK(BM_StartContextToFirstLine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// The peer: pipes, the first line written, fork, and execv in the child.
void BM_ForkExecToFirstLine(benchmark::State &state)
{
    Host &host = TheHost();
    char *argv[] = {host.engine.data(), nullptr};
    for (auto _ : state) {
        int64_t start = NowNs();
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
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
        ssize_t got = read(out[0], line, sizeof(line) - 1);
        if (got <= 7) {
            state.SkipWithError("no line from the engine");
            break;
        }
        state.SetIterationTime(static_cast<double>(atoll(line + 7) - start) / 1e9);
        close(in[1]);
        close(out[0]);
        waitpid(pid, nullptr, 0);
    }
    state.SetLabel("fork+execv");
}
BENCHMARK(BM_ForkExecToFirstLine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
