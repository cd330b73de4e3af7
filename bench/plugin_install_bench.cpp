// The first start that installs the engine: from Plug_StartContext in a
// fresh home to the engine reading its first input line, with a 128 MiB
// engine served by nginx on loopback, over http:// and over https:// (a
// certificate the benchmark makes with the openssl program, trusted through
// SSL_CERT_FILE, and by curl through --cacert). The peer in the same run is
// the serial shell a user would type:
//   curl -o f URL && sha256sum -c && chmod 500 f && ./f
// timed from its start to the same engine reading its first line, and the
// bare transfer `curl -o f URL`, timed from its start to its exit. The three
// take turns (the order turns by one every round); the summary gives medians
// with quartiles and extremes, the round-by-round ratios, and the browser
// side's memory growth during the install (peak resident set over the
// resident set before the start), and says which SHA-256 code was used. A
// fourth side is the same first start with the download in the fetch helper
// (kivfetch, kept running between its rounds, as in a browser), against the
// plug-in's start with the download in its own process.
//
// Over http:// a fifth takes its turn: the same first start with signed
// releases on (a key minisign makes here, the engine published with a
// description signed with it beside the engine), which fetches the
// description and its signature, verifies them and then downloads the
// engine the description names; its ratio to today's pinned first start is
// taken round by round.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_plugin_install [rounds]
// (needs nginx, curl, sha256sum, openssl and minisign).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_digest.h"
#include "bench/bench_engine_probe.h"
#include "bench/bench_net.h"
#include "bench/bench_stats.h"
#include "http/fetch_client.h"
#include "plugin/plug_context.h"
#include "plugin/plug_install.h"
#include "plugin/plug_release.h"
#include "plugin/plug_sha256.h"

extern char **environ;

namespace {

using kivbench::CanConnect;
using kivbench::FreePort;

constexpr size_t kEngineSize = 128u * 1024 * 1024;

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The bench engine followed by random bytes up to 128 MiB (the program runs
// as it is; the bytes behind it are never read), and its digest.
std::string MakeEngine(const std::string &path, std::string *hexdigest)
{
    std::ifstream in(KIVBENCH_ENGINE, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937_64 rng(42);
    while (data.size() < kEngineSize) {
        uint64_t x = rng();
        data.append(reinterpret_cast<const char *>(&x), 8);
    }
    data.resize(kEngineSize);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    Digest_Sha256Update(&sha, data.data(), data.size());
    *hexdigest = kivbench::DigestHex(&sha);
    return path;
}



// A self-signed certificate for 127.0.0.1, its own trust anchor.
bool MakeCertificate(const std::string &dir)
{
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          dir + "/key.pem -out " + dir + "/cert.pem -days 2 -subj /CN=127.0.0.1 -addext " +
                          "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

pid_t StartNginx(const std::string &dir, int port, int tlsport)
{
    std::filesystem::create_directories(dir + "/logs");
    std::ofstream(dir + "/nginx.conf") << "worker_processes 1;\nerror_log " << dir
                                       << "/logs/error.log;\npid " << dir
                                       << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                                          "  access_log off;\n  sendfile on;\n  server {\n    listen 127.0.0.1:"
                                       << port << ";\n    listen 127.0.0.1:" << tlsport << " ssl;\n    ssl_certificate "
                                       << dir << "/cert.pem;\n    ssl_certificate_key " << dir
                                       << "/key.pem;\n    root " << dir << "/www;\n  }\n}\n";
    std::string conf = dir + "/nginx.conf";
    const char *argv[] = {"nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    for (int i = 0; i < 500 && !CanConnect(port); i++)
        usleep(10000);
    return pid;
}

long ResidentKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return atol(line.c_str() + strlen(field));
    return -1;
}

using kivbench::OnStatus;
using kivbench::Probe;

// A key pair made with minisign (no password) and the engine's release
// description signed with it, beside the engine as engine.release; the
// key's public line in *pubkey. False when minisign is missing or fails.
bool PublishRelease(const std::string &dir, const std::string &hexdigest, std::string *pubkey)
{
    std::string make = "minisign -G -W -f -p " + dir + "/k.pub -s " + dir + "/k.key >/dev/null 2>&1";
    if (system(make.c_str()) != 0)
        return false;
    std::ifstream pub(dir + "/k.pub");
    std::string line;
    std::getline(pub, line);
    std::getline(pub, *pubkey);
    char expires[32];
    time_t later = time(nullptr) + 86400;
    strftime(expires, sizeof(expires), "%Y-%m-%dT%H:%M:%SZ", gmtime(&later));
    std::string desc = dir + "/www/engine.release";
    std::ofstream(desc) << "version = 1\nurl = engine\nsize = " << kEngineSize << "\nsha256 = " << hexdigest
                        << "\nexpires = " << expires << "\nminimum = 1\n";
    std::string sign = "minisign -S -s " + dir + "/k.key -m " + desc + " >/dev/null 2>&1";
    if (system(sign.c_str()) != 0)
        return false;
    chmod(desc.c_str(), 0644);
    chmod((desc + ".minisig").c_str(), 0644);
    return true;
}

// One first start in a fresh home; seconds, and the peak resident growth.
double OursOnce(const std::string &home, long *growthkib)
{
    std::filesystem::remove_all(home);
    // The last round's files, removed, are freed on disk (and discarded, on a
    // file system mounted with discard) before this round is timed.
    sync();
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");  // the plug-in's files go below this home
    Probe probe;
    plugbrowserfuncs_t callbacks = {nullptr, OnStatus};
    probe.ctx = Plug_CreateContext(&probe, &callbacks);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present
    long before = ResidentKiB("VmRSS:");
    int64_t start = NowNs();
    double seconds = -1;
    if (Plug_StartContext(probe.ctx)) {
        std::unique_lock<std::mutex> hold(probe.lock);
        if (probe.cond.wait_for(hold, std::chrono::seconds(60), [&] { return probe.readat != 0; }))
            seconds = static_cast<double>(probe.readat - start) / 1e9;
    }
    *growthkib = ResidentKiB("VmHWM:") - before;
    Plug_StopContext(probe.ctx, 1);
    Plug_DestroyContext(probe.ctx);
    Plug_CloseRetiredDownload();  // this round's install is over before the next round's home is made
    return seconds;
}

// The serial shell, in a fresh directory; the engine's first line comes
// from the pipe the shell's standard input reads.
double ShellOnce(const std::string &dir, const std::string &url, const std::string &hexdigest,
                 const std::string &cafile)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string script = "cd " + dir + " && curl -s --cacert " + cafile + " -o f " + url + " && echo '" + hexdigest +
                         "  f' | sha256sum -c --quiet && chmod 500 f && exec ./f";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char first[] = "vid_recenter 0 0 640 480 0x1\n";
    int64_t start = NowNs();
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    ssize_t unused = write(in[1], first, sizeof(first) - 1);
    (void)unused;
    char line[64] = {};
    ssize_t got = rc == 0 ? read(out[0], line, sizeof(line) - 1) : -1;
    close(in[1]);
    close(out[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return got > 7 ? static_cast<double>(atoll(line + 7) - start) / 1e9 : -1;
}

// The bare transfer into a file, in a fresh directory: the floor a first
// start that must also hash and run the engine is held against.
double CurlOnce(const std::string &dir, const std::string &url, const std::string &cafile)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string file = dir + "/f";
    const char *argv[] = {"curl", "-s", "--cacert", cafile.c_str(), "-o", file.c_str(), url.c_str(), nullptr};
    int64_t start = NowNs();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    int64_t end = NowNs();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<double>(end - start) / 1e9 : -1;
}

// The rounds for one URL; false when none succeeded.
// pubkey: the release rounds' key, empty for none.
bool RunRounds(const std::string &label, const std::string &dir, const std::string &url,
               const std::string &hexdigest, int rounds, const std::string &pubkey = "")
{
    std::vector<double> ours, shell, curl, ratio, curlratio, helper, helperratio, signedrel, signedratio;
    std::vector<double> growth;
    std::string cafile = dir + "/cert.pem";
    std::string releaseurl = url + ".release";
    int turns = pubkey.empty() ? 4 : 5;
    for (int round = 0; round < rounds; round++) {
        double a = 0, b = 0, c = 0, h = 0, d = 1;
        long kib = 0, helperkib = 0, signedkib = 0;
        for (int turn = 0; turn < turns; turn++) {
            int who = (turn + round) % turns;
            // Today's pinned digest, or the releases' key (whose target
            // replaces the engine URL and digest).
            plug_enginepubkeys = who == 4 ? pubkey.c_str() : "";
            plug_releaseurl = releaseurl.c_str();
            plug_engineurl = url.c_str();
            plug_enginesha256 = hexdigest.c_str();
            if (who == 0) {
                a = OursOnce(dir + "/home", &kib);
            } else if (who == 3) {
                // The same start with the download in the fetch helper.
                fetch_route = FETCH_ROUTE_CONFINEMENT;
                h = OursOnce(dir + "/home", &helperkib);
                fetch_route = FETCH_ROUTE_LOCAL;
            } else if (who == 1) {
                b = ShellOnce(dir + "/shell", url, hexdigest, cafile);
            } else if (who == 2) {
                c = CurlOnce(dir + "/curl", url, cafile);
            } else {
                d = OursOnce(dir + "/home", &signedkib);
                Plug_ReleaseClose();  // untimed: the fetch behind the engine ends before its home goes
            }
        }
        plug_enginepubkeys = "";
        if (turns == 5 && d > 0) {
            signedrel.push_back(d);
            signedratio.push_back(d / a);
        }
        if (a <= 0 || b <= 0 || c <= 0 || h <= 0 || d <= 0) {
            fprintf(stderr, "%s round %d failed (ours %.3f s, shell %.3f s, curl %.3f s)\n", label.c_str(), round, a,
                    b, c);
            continue;
        }
        ours.push_back(a);
        shell.push_back(b);
        curl.push_back(c);
        ratio.push_back(a / b);
        curlratio.push_back(a / c);
        growth.push_back(static_cast<double>(kib) / 1024.0);
        helper.push_back(h);
        helperratio.push_back(h / a);
        printf("%s round %2d: ours %.3f s, shell %.3f s, curl %.3f s, ratios %.2f %.2f, growth %.1f MiB", label.c_str(),
               round, a, b, c, a / b, a / c, static_cast<double>(kib) / 1024.0);
        if (turns == 5)
            printf(", signed release %.3f s (%.3f)", d, d / a);
        printf("\n");
    }
    if (ours.empty())
        return false;
    // The compression every digest of the plug-in uses, the engine file's too.
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    printf("\nfirst start over %s, 128 MiB engine, %zu rounds: median [quartiles] (extremes); SHA-256 %s\n",
           label.c_str(), ours.size(), sha.blocks == Digest_Sha256BlocksShaNi ? "on the SHA extensions" : "portable");
    kivbench::PrintSpread("plug-in", kivbench::Summarise(ours), 1, "s");
    kivbench::PrintSpread("serial shell", kivbench::Summarise(shell), 1, "s");
    kivbench::PrintSpread("bare curl -o", kivbench::Summarise(curl), 1, "s");
    kivbench::PrintSpread("ratio to the shell, round by round", kivbench::Summarise(ratio), 1, "");
    kivbench::PrintSpread("ratio to bare curl, round by round", kivbench::Summarise(curlratio), 1, "");
    kivbench::PrintSpread("browser memory growth", kivbench::Summarise(growth), 1, "MiB");
    kivbench::PrintSpread("plug-in, download in kivfetch", kivbench::Summarise(helper), 1, "s");
    kivbench::PrintSpread("ratio kivfetch / in-process", kivbench::Summarise(helperratio), 1, "");
    if (!signedrel.empty()) {
        kivbench::PrintSpread("plug-in, signed release", kivbench::Summarise(signedrel), 1, "s");
        kivbench::PrintSpread("signed release / pinned, round by round", kivbench::Summarise(signedratio), 1, "");
    }
    printf("\n");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rounds = argc > 1 ? atoi(argv[1]) : 11;
    // The download in this process but for the rounds through the helper.
    fetch_program = KIV_FETCH_PROGRAM;
    fetch_route = FETCH_ROUTE_LOCAL;
    char templ[] = "/tmp/kivinstall.XXXXXX";
    std::string dir = mkdtemp(templ);
    std::filesystem::create_directories(dir + "/www");
    // nginx's worker drops to an unprivileged user: it must be able to read.
    chmod(dir.c_str(), 0755);
    chmod((dir + "/www").c_str(), 0755);
    std::string hexdigest;
    MakeEngine(dir + "/www/engine", &hexdigest);
    chmod((dir + "/www/engine").c_str(), 0644);
    if (!MakeCertificate(dir)) {
        fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    chmod((dir + "/key.pem").c_str(), 0644);
    setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
    int port = FreePort();
    int tlsport = FreePort();
    pid_t nginx = StartNginx(dir, port, tlsport);
    if (nginx <= 0 || !CanConnect(port) || !CanConnect(tlsport)) {
        fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    Plug_GetFuncs(1);
    plug_enginesha256 = hexdigest.c_str();
    std::string pubkey;
    if (!PublishRelease(dir, hexdigest, &pubkey))
        fprintf(stderr, "minisign could not sign the release: the signed release is left out\n");
    bool ok = RunRounds("http://", dir, "http://127.0.0.1:" + std::to_string(port) + "/engine", hexdigest, rounds,
                        pubkey);
    ok = RunRounds("https://", dir, "https://127.0.0.1:" + std::to_string(tlsport) + "/engine", hexdigest, rounds) &&
         ok;
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
