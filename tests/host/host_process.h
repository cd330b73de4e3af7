// Helpers for the host's tests: kivhost as a child process spoken to through
// its command pipe, and a loopback HTTP server with fixed replies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

// kivhost on a page, with its standard input a pipe of commands. Stopped by
// its pid when the object goes away (SIGTERM, then SIGKILL), always reaped.
class HostProcess {
public:
    HostProcess(const std::string &display, const std::string &page, const std::vector<std::string> &env = {},
                const std::vector<std::string> &args = {});
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // Sends one command and returns its one-line result ("<timeout>" when none
    // came in time, "<eof>" when the host's output ended).
    std::string Send(const std::string &command, int timeoutms = 15000);
    // Closes the command pipe and waits for the exit; returns the exit
    // status as from waitpid, or -1 when the host had to be killed.
    int Finish(int timeoutms = 15000);
    // What the host wrote to standard error (complete after Finish).
    std::string Log() const;
    pid_t pid() const { return pid_; }

private:
    void Kill();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string logpath_;
};

// Serves fixed replies on 127.0.0.1 from a thread: the path's full response
// bytes, or a 404. Records the request paths.
class LoopbackServer {
public:
    // On a port of the system's choosing, or on the given one.
    explicit LoopbackServer(int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // The reply for a path: raw bytes as sent (status line, head, body).
    void Route(const std::string &path, const std::string &reply);
    // A plain 200 reply with a Content-Length. With a piece size, the body
    // goes out that many bytes at a time, as from a slow server: the head and
    // the first piece at once, every further piece only once the test has
    // let it go (Release), so the test sees the download between pieces.
    void Serve(const std::string &path, const std::string &body, const std::string &type = "text/html",
               size_t piece = 0);
    // Lets that many more pieces go; with no count, all that are left.
    void Release(int pieces = 1 << 30);
    std::string Url(const std::string &path) const;
    std::vector<std::string> Requests();

private:
    void Run();
    int listenfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable released_;  // a release or the stop
    int releases_ = 0;
    struct Reply {
        std::string bytes;
        size_t head = 0;   // the bytes before the body
        size_t piece = 0;  // 0: all at once
    };
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kivtest
