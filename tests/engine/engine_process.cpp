/*
 * Runs the engine binary as a child process, with pipes on its standard input and output and a
 * temporary file behind its standard error. Output flows through Fill into output_, which keeps
 * the bytes, and pending_, from which ReadLine cuts whole lines into lines_. The waits turn a
 * timeout into one fixed deadline, so repeated reads share the same time budget. Once set, eof_
 * and status_ stay set, so a finished stream or a reaped child is remembered.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "test_support.h"

extern char **environ;

namespace kivtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero because poll takes a negative timeout as no limit: 5 ms past the deadline gives
// 0, an immediate check, not -5.
int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

EngineProcess::EngineProcess(const Options &options)
{
    // A write to an engine that has gone must fail, not end the test program.
    signal(SIGPIPE, SIG_IGN);

    std::map<std::string, std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // These inherited values are dropped before options.env is applied, so a test can still set
    // either one on purpose.
    env.erase("DISPLAY");
    env.erase("KIVENGINE_FAULT");
    if (!options.display.empty())
        env["DISPLAY"] = options.display;
    for (const auto &[k, v] : options.env)
        env[k] = v;
    std::vector<std::string> envs;
    for (const auto &[k, v] : env)
        envs.push_back(k + "=" + v);
    // envs must be complete before pointers are taken: a later push_back could move the strings
    // and leave envp dangling.
    std::vector<char *> envp;
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {KIVENGINE_PATH};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    char errtempl[] = "/tmp/kivengine-err.XXXXXX";
    int errfd = mkstemp(errtempl);
    if (errfd < 0)
        throw std::runtime_error("mkstemp failed");
    errpath_ = errtempl;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // The pipe ends are close-on-exec, but their dup2 copies are not, so the engine gets the
    // copies without the parent's ends. Holding the write end of its own input would keep that
    // input from ending.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errfd, STDERR_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held out[1], reading from_ would not report the end of output.
    close(in[0]);
    close(out[1]);
    close(errfd);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("posix_spawn failed: ") + strerror(rc));
    }
}

EngineProcess::~EngineProcess()
{
    if (to_ >= 0)
        close(to_);
    if (from_ >= 0)
        close(from_);
    // A reaped pid may belong to another process by now, so status_ guards the kill.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!errpath_.empty())
        unlink(errpath_.c_str());
}

bool EngineProcess::Send(const std::string &bytes)
{
    if (to_ < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, and it blocks while the pipe is full, until the
        // engine reads.
        ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void EngineProcess::CloseInput()
{
    if (to_ >= 0)
        close(to_);
    to_ = -1;
}

bool EngineProcess::Fill(Clock::time_point deadline)
{
    if (eof_)
        return false;
    pollfd p = {from_, POLLIN, 0};
    int ready = poll(&p, 1, MsLeft(deadline));
    // A timeout or an interrupted poll leaves eof_ unset, so the caller may try again while time
    // remains.
    if (ready <= 0)
        return false;
    char buf[65536];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> EngineProcess::ReadLine(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // One read can bring several lines: "a\nb\nc" yields a, then b, and c waits for its
        // newline. A last piece without one stays out of lines_.
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            lines_.push_back(line);
            return line;
        }
        if (!Fill(deadline) && (eof_ || Clock::now() >= deadline))
            return std::nullopt;
    }
}

bool EngineProcess::WaitForLine(const std::string &want, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (auto line = ReadLine(std::chrono::milliseconds(MsLeft(deadline)))) {
        if (*line == want)
            return true;
    }
    return false;
}

bool EngineProcess::ReadToEnd(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (ReadLine(std::chrono::milliseconds(MsLeft(deadline)))) {
    }
    return eof_;
}

std::size_t EngineProcess::Drain(std::size_t limit, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // Counted by the growth of output_, since pending_ is emptied on the way; drained bytes do not
    // reach lines_.
    std::size_t start = output_.size();
    while (output_.size() - start < limit && Clock::now() < deadline) {
        if (!Fill(deadline) && eof_)
            break;
        pending_.clear();  // a flood is counted, not kept line by line
    }
    return output_.size() - start;
}

std::string EngineProcess::Errors() const
{
    return ReadFile(errpath_);
}

std::optional<int> EngineProcess::WaitExit(std::chrono::milliseconds timeout)
{
    // A child can be reaped once, so later calls get the kept status.
    if (status_)
        return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EngineProcess::Signal(int sig)
{
    if (pid_ > 0 && !status_)
        kill(pid_, sig);
}

bool ExitedWith(const std::optional<int> &status, int code)
{
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool KilledBy(const std::optional<int> &status, int sig)
{
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

}  // namespace kivtest
