/*
 * Starts the plug-in host as a child process and steers it line by line over two pipes, and serves
 * canned HTTP replies to it from a thread. A command goes to the child's standard input and its
 * one-line answer comes back from standard output, while standard error collects in a temporary
 * log. The HTTP side shares its routes, request list and release count between the test's thread
 * and the serving thread under one mutex. Register a path before the client asks for it, since an
 * unknown one gets a 404.
 */
#include "host_process.h"

#include "test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivtest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HostProcess::HostProcess(const std::string &display, const std::string &page, const std::vector<std::string> &env,
                         const std::vector<std::string> &args)
{
    // mkostemp overwrites the X's in place, so this must be a writable array, and the name is
    // complete only after the call.
    char logname[] = "/tmp/kivhost-log-XXXXXX";
    int logfd = mkostemp(logname, O_CLOEXEC);
    if (logfd < 0)
        throw std::runtime_error("mkostemp");
    logpath_ = logname;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // A host that died must show up as a failed command, not end the test
    // program when it writes to the host's command pipe.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv = {KIVHOST_PATH, "--timeout", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(page);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork");
    if (pid_ == 0) {
        // Every descriptor here was opened close-on-exec; dup2 clears that flag on the copies, so
        // of these only 0, 1 and 2 survive into the host.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(logfd, 2);
        setenv("DISPLAY", display.c_str(), 1);
        // putenv keeps the pointer instead of copying, hence the strdup. Entries come after
        // DISPLAY and can override it.
        for (auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> cargv;
        for (auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test program.
        _exit(127);
    }
    close(logfd);
    // The parent must drop the child's ends: while it held the write end of the output pipe, read
    // would never report end of file after the host died.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

HostProcess::~HostProcess()
{
    // After Finish pid_ is -1, so only the descriptors and the log remain to be cleaned up.
    if (pid_ > 0)
        Kill();
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    unlink(logpath_.c_str());
}

// Returns the host's next output line without its newline, "<eof>" when a pipe has failed or
// closed, or "<timeout>". The deadline covers the whole wait, however many reads the line takes.
std::string HostProcess::Send(const std::string &command, int timeoutms)
{
    std::string line = command + "\n";
    if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "<eof>";
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutms);
    for (;;) {
        // One read may bring part of a line or several lines, so the surplus stays in pending_ for
        // the next pass or call.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return reply;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return "<timeout>";
        pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0)
            return "<eof>";
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Closing the pipe gives the host end of input. The result is the raw wait status, to be taken
// apart with WIFEXITED and its kin, or -1 if the host had to be killed.
int HostProcess::Finish(int timeoutms)
{
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
    int status = 0;
    if (pid_ > 0 && ReapWithin(pid_, timeoutms, &status)) {
        pid_ = -1;
        return status;
    }
    Kill();
    return -1;
}

void HostProcess::Kill()
{
    int status;
    kill(pid_, SIGTERM);
    if (!ReapWithin(pid_, 3000, &status)) {
        kill(pid_, SIGKILL);
        ReapWithin(pid_, 3000, &status);
    }
    pid_ = -1;
}

// Reads the file by name, so it works while the host is still running and after Finish, until the
// destructor unlinks it.
std::string HostProcess::Log() const
{
    std::ifstream in(logpath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

LoopbackServer::LoopbackServer(int port)
{
    listenfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listenfd_ < 0 || bind(listenfd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listenfd_, 16) != 0 || getsockname(listenfd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("loopback server: cannot listen on port " + std::to_string(port));
    // With port 0 the kernel picks a free port, and getsockname has put the real one into addr.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer()
{
    {
        // Setting the flag under the mutex keeps Run from missing the wake-up between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    released_.notify_all();
    thread_.join();
    close(listenfd_);
}

void LoopbackServer::Route(const std::string &path, const std::string &reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The reply is sent as given, status line and headers included; piece 0 means it is never held
    // back.
    routes_[path] = {reply, reply.size(), 0};
}

void LoopbackServer::Serve(const std::string &path, const std::string &body, const std::string &type, size_t piece)
{
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = {head + body, head.size(), piece};
}

void LoopbackServer::Release(int pieces)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Adds up to a ceiling of 1 << 30, comparing before adding so that a huge argument cannot
        // overflow the int.
        releases_ = pieces > (1 << 30) - releases_ ? 1 << 30 : releases_ + pieces;
    }
    released_.notify_all();
}

std::string LoopbackServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Handles one connection at a time, so a reply held for a release keeps later clients waiting. The
// 50 ms polls let a stop be noticed while nothing arrives.
void LoopbackServer::Run()
{
    while (!stop_) {
        pollfd p = {listenfd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string request;
        char buf[4096];
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline && !stop_) {
            pollfd c = {fd, POLLIN, 0};
            if (poll(&c, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string path;
        size_t sp = request.find(' ');
        // For "GET /a HTTP/1.0" sp is 3 and the next space is at 6, which gives the 2 characters
        // "/a".
        if (sp != std::string::npos)
            path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
        Reply reply;
        reply.bytes = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before anything is sent, so a client that has its reply is already in
            // Requests(). Copying the reply lets the sending go on without the lock.
            requests_.push_back(path);
            auto it = routes_.find(path);
            if (it != routes_.end())
                reply = it->second;
        }
        // The head and the first piece at once, then each further piece
        // once released; a stop ends it.
        size_t sent = 0, next = reply.piece ? reply.head : reply.bytes.size();
        int pieces = 0;  // sent after the first
        while (sent < reply.bytes.size() && !stop_) {
            ssize_t n = send(fd, reply.bytes.data() + sent, std::min(next, reply.bytes.size()) - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
            // A short send leaves next alone and the loop sends the rest. With a body of 10 and a
            // piece of 4, the head and 4 bytes go freely, 4 more once releases_ reaches 1, and the
            // last 2 once it reaches 2.
            if (sent == next && sent < reply.bytes.size()) {
                if (next > reply.head) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // releases_ is a running total that is never used up, while pieces starts at 0
                    // for each connection, so earlier releases count for later requests too.
                    released_.wait(lock, [&] { return stop_ || releases_ > pieces; });
                    pieces++;
                }
                next += reply.piece;
            }
        }
        close(fd);
    }
}

}  // namespace kivtest
