#include "durable_browser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

RangeServer::RangeServer(std::string body, size_t cutat) : body_(std::move(body)), cutat_(cutat)
{
    listener_ = ListenLoopback(8, &port_);
    if (listener_ < 0 || pipe2(stoppipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { Serve(); });
}

RangeServer::~RangeServer()
{
    if (write(stoppipe_[1], "x", 1) != 1)
        abort();
    thread_.join();
    close(listener_);
    close(stoppipe_[0]);
    close(stoppipe_[1]);
}

std::string RangeServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/quenbo/linux_amd64/kivarena.gl64";
}

void RangeServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stoppipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0)
            continue;
        if (fds[1].revents)
            return;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        Answer(conn);
        close(conn);
    }
}

void RangeServer::Answer(int conn)
{
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd pfd = {conn, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0)
            return;
        ssize_t got = recv(conn, buf, sizeof(buf), 0);
        if (got <= 0)
            return;
        head.append(buf, static_cast<size_t>(got));
    }
    size_t from = 0;
    size_t range = head.find("\r\nRange: bytes=");
    if (range != std::string::npos)
        from = strtoull(head.c_str() + range + 15, nullptr, 10);
    std::string reply;
    size_t send = body_.size() - std::min(from, body_.size());
    if (range != std::string::npos && from < body_.size()) {
        reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
    } else {
        from = 0;
        send = body_.size();
        reply = "HTTP/1.1 200 OK\r\n";
        if (cutat_ != std::string::npos) {
            send = cutat_;  // once: the next whole answer is whole
            cutat_ = std::string::npos;
        }
    }
    reply += "ETag: \"v1\"\r\nContent-Length: " + std::to_string(body_.size() - from) + "\r\nConnection: close\r\n\r\n";
    reply += body_.substr(from, send);
    const char *data = reply.data();
    size_t left = reply.size();
    while (left) {
        ssize_t sent = ::send(conn, data, left, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
}

}  // namespace kivtest
