#include "durable_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_context.h"
#include "plugin/plug_crashpoint.h"
#include "plugin/plug_install.h"
#include "plugin/plug_run.h"
#include "plugin_fixture.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

extern char **environ;

namespace kivtest {

namespace {

using namespace std::chrono_literals;

std::string crashpoint;

// Set as the core's crash hook in the child: dies at the point named.
void CrashAt(const char *point)
{
    if (crashpoint == point)
        raise(SIGKILL);
}

std::string ReportPath(const std::string &home)
{
    return home + "/browser.report";
}

}  // namespace

BrowserOutcome RunBrowser(const BrowserRound &round)
{
    std::string report = ReportPath(round.home);
    unlink(report.c_str());
    std::string logpath = round.home + "/browser.log";
    unlink(logpath.c_str());
    std::vector<std::string> env;
    const char *asan = getenv("ASAN_OPTIONS");
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "KIVTEST_BROWSER_", 16) && strncmp(*e, "ASAN_OPTIONS=", 13))
            env.push_back(*e);
    // The leak checker cannot work under a tracer, and says so by failing.
    if (!round.wrapper.empty())
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
    else if (asan)
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    env.push_back("KIVTEST_BROWSER_HOME=" + round.home);
    env.push_back("KIVTEST_BROWSER_STATE=" + round.statehome);
    env.push_back("KIVTEST_BROWSER_URL=" + round.url);
    env.push_back("KIVTEST_BROWSER_DIGEST=" + round.digest);
    env.push_back("KIVTEST_BROWSER_CRASH=" + round.crashat);
    std::vector<std::string> args = round.wrapper;
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0)
        return {};
    self[len] = 0;
    args.push_back(self);
    args.push_back("--gtest_filter=DurableBrowser.Run");
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    BrowserOutcome out;
    int status = 0;
    if (pid < 0 || !ReapWithin(pid, 60000, &status)) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            ReapWithin(pid, 10000, &status);
        }
        return out;
    }
    out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    out.exited = WIFEXITED(status);
    out.exitcode = out.exited ? WEXITSTATUS(status) : -1;
    // "pid N" once the engine runs, then "ran DIGEST" once it was hashed.
    std::string text = ReadFile(report);
    size_t at = text.find("pid ");
    if (at != std::string::npos) {
        pid_t engine = static_cast<pid_t>(atoi(text.c_str() + at + 4));
        // A browser killed dead leaves its engine, which ends at the end of
        // its input; ended here at once all the same, by its id.
        if (engine > 0 && kill(engine, 0) == 0 && out.killed)
            kill(engine, SIGKILL);
        // Gone, or dead and waiting for init to reap it.
        std::string stat = "/proc/" + std::to_string(engine) + "/stat";
        WaitFor([&] {
            std::string line = ReadFile(stat);
            size_t end = line.rfind(") ");
            return end == std::string::npos || line[end + 2] == 'Z' || line[end + 2] == 'X';
        }, 10s);
    }
    at = text.find("ran ");
    if (at != std::string::npos)
        out.ran = text.substr(at + 4, 64);
    out.log = ReadFile(logpath);
    return out;
}

// The child's side: one start on the engine named by the environment, as a
// browser makes it, waits for the engine to be running (or the run to end),
// reports what runs, and lets the install finish before it exits.
TEST(DurableBrowser, Run)
{
    const char *home = getenv("KIVTEST_BROWSER_HOME");
    if (!home)
        GTEST_SKIP() << "started only as the browser child of the crash and order tests";
    setenv("HOME", home, 1);
    std::string state = getenv("KIVTEST_BROWSER_STATE");
    if (state.empty())
        unsetenv("XDG_STATE_HOME");
    else
        setenv("XDG_STATE_HOME", state.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("KIVENGINE_FAULT");
    static std::string url = getenv("KIVTEST_BROWSER_URL");
    static std::string digest = getenv("KIVTEST_BROWSER_DIGEST");
    static std::string logpath = std::string(home) + "/browser.log";
    con_logpath = logpath.c_str();
    plug_engineurl = url.c_str();
    plug_enginesha256 = digest.c_str();
    plug_downloadpoll = 0.02;
    crashpoint = getenv("KIVTEST_BROWSER_CRASH");
    if (!crashpoint.empty())
        plug_crashhook = CrashAt;
    std::string report = ReportPath(home);
    {
        RecordingContext rec;
        ASSERT_EQ(Plug_StartContext(rec.ctx()), 1);
        WaitFor([&] { return rec.Status() == "Ready" || !rec.Running(); }, 30s);
        Plug_LockPlugin(rec.ctx(), 1);
        int engine = rec.ctx()->enginepid;
        Plug_LockPlugin(rec.ctx(), 0);
        if (rec.Status() == "Ready" && engine > 0) {
            WriteFile(report, "pid " + std::to_string(engine) + "\n");
            std::string exe = ReadFile("/proc/" + std::to_string(engine) + "/exe");
            WriteFile(report, "pid " + std::to_string(engine) + "\nran " + Sha256Hex(exe) + "\n");
        }
        CollectEngineDownload();  // waits for the install, where a crash point may end this process
        rec.Destroy();
    }
    Plug_CloseEngineDownload();
}

}  // namespace kivtest
