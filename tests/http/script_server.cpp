/*
 * Plays scripted HTTP replies on a loopback port from one background thread, one connection after
 * another. The constructor opens the stop pipe and the listener before it starts the thread, so a
 * client can connect as soon as the object exists. The thread accepts a connection, collects the
 * request, then sends the steps of the script. Its waits also poll the stop pipe, which the
 * destructor writes to before it joins. The recorded requests and the counters are shared with the
 * calling thread under one mutex. The remaining code builds reply text and test data, reserves a
 * port and redirects the log.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sys/con_log.h"
#include "test_support.h"

namespace kivtest {

namespace {

// How long the server waits for a client to connect or to send its request.
constexpr int ACCEPT_DEADLINE_MS = 10000;
constexpr int REQUEST_DEADLINE_MS = 5000;

// Length of the whole request, head plus declared body, or npos while the blank line that ends the
// head has not arrived. A head of 60 bytes, blank line included, that declares 5 bytes of body
// gives 65.
size_t RequestLength(const std::string &req)
{
    size_t end = req.find("\r\n\r\n");
    if (end == std::string::npos)
        return std::string::npos;
    size_t length = end + 4;
    // A match past the end of the head belongs to the body and does not count. The 16 skips the
    // header name, its colon and the space.
    size_t cl = req.find("Content-Length: ");
    if (cl != std::string::npos && cl < end)
        length += static_cast<size_t>(atol(req.c_str() + cl + 16));
    return length;
}

}  // namespace

ScriptServer::ScriptServer(std::vector<Script> scripts, bool repeatlast, int port)
    : scripts_(std::move(scripts)), repeatlast_(repeatlast), port_(port)
{
    if (pipe2(stoppipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    // A fixed port is taken at once: the server before it on that port has
    // closed its listener, what is left of its connections does not hold the
    // port (SO_REUSEADDR), and the tests that name one run in a network of
    // their own when they can (otherwise CTest keeps them apart).
    int chosen = port;
    listenfd_ = ListenLoopback(16, &chosen);
    if (listenfd_ < 0)
        throw std::runtime_error("listen on port " + std::to_string(port) + ": " + strerror(errno));
    // Set before the thread starts, because Serve reads it without the lock.
    port_ = chosen;
    thread_ = std::thread(&ScriptServer::Run, this);
}

ScriptServer::~ScriptServer()
{
    // The byte is never read, so the pipe stays readable and every later wait sees the stop too.
    // The descriptors are closed only after the join, since the thread polls them until then.
    char stop = 1;
    ssize_t ignored = write(stoppipe_[1], &stop, 1);
    (void)ignored;
    thread_.join();
    close(listenfd_);
    close(stoppipe_[0]);
    close(stoppipe_[1]);
}

std::string ScriptServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ScriptServer::connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int ScriptServer::finished()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

// Waits for fd to become ready; false on timeout or when the server stops.
bool ScriptServer::Wait(int fd, short events, int ms)
{
    pollfd fds[2] = {{fd, events, 0}, {stoppipe_[0], POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0)
        return false;
    // A stop wins over a ready socket. Error and hang-up flags count as ready, so the recv or send
    // that follows finds out about them.
    return !(fds[1].revents & POLLIN) && fds[0].revents;
}

bool ScriptServer::Sleep(int ms)
{
    // Only the full pause gives 0; a stop gives 1 and a failed poll -1.
    pollfd fd = {stoppipe_[0], POLLIN, 0};
    return poll(&fd, 1, ms) == 0;
}

void ScriptServer::Run()
{
    for (size_t next = 0;; next++) {
        // With two scripts, a third connection gets script 1 again under repeatlast; otherwise the
        // thread ends here. An empty list ends it at once, as there is no last script to repeat.
        if (next >= scripts_.size() && !(repeatlast_ && !scripts_.empty()))
            return;
        if (!Wait(listenfd_, POLLIN, ACCEPT_DEADLINE_MS))
            return;
        int fd = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_++;
        }
        Serve(fd, scripts_[next < scripts_.size() ? next : scripts_.size() - 1]);
        close(fd);
        // Counted after the close, so whoever sees the new number knows the socket is gone.
        std::lock_guard<std::mutex> lock(mutex_);
        finished_++;
    }
}

void ScriptServer::Serve(int fd, const Script &script)
{
    int one = 1;
    // Without this the kernel may hold back a small step and join it to the next one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string request;
    // One deadline covers the whole request, so a client that sends byte by byte cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_DEADLINE_MS);
    while (request.size() < RequestLength(request) || RequestLength(request) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0 || !Wait(fd, POLLIN, left))
            break;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the first reply byte, and also when the request is incomplete.
        requests_.push_back(request);
    }
    for (const ScriptStep &script_step : script) {
        // Changed in a copy, because the same script may serve another connection.
        ScriptStep step = script_step;
        for (size_t at; (at = step.bytes.find("{PORT}")) != std::string::npos;)
            step.bytes.replace(at, 6, std::to_string(port_));
        size_t done = 0;
        while (done < step.bytes.size()) {
            if (!Wait(fd, POLLOUT, REQUEST_DEADLINE_MS))
                return;
            // MSG_NOSIGNAL turns a client that has left into an error return instead of a SIGPIPE
            // that would end the process. A partial send goes on from done.
            ssize_t n = send(fd, step.bytes.data() + done, step.bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        if (step.pausems && !Sleep(step.pausems))
            return;
        if (step.reset) {
            // A zero linger time makes the close send RST.
            linger abort = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            return;
        }
    }
    // An orderly end of the reply: the client sees the end of the stream.
    shutdown(fd, SHUT_WR);
}

int ListenLoopback(int backlog, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    if (fd >= 0 && *port) {
        // A fixed port is used again and again; old connections in TIME_WAIT
        // must not keep it.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    socklen_t len = sizeof(addr);
    // With port 0 bind picks a free port, and getsockname then tells which one.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

RefusingLoopbackPort::RefusingLoopbackPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort()
{
    close(fd_);
}

LogCapture::LogCapture() : saved_(con_logpath)
{
    char templ[] = "/tmp/kivhttplog.XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    close(fd);
    path_ = templ;
    // The log path points into path_, so path_ must stay unchanged until the destructor puts the
    // old pointer back.
    con_logpath = path_.c_str();
}

LogCapture::~LogCapture()
{
    con_logpath = saved_;
    unlink(path_.c_str());
}

std::string LogCapture::text() const
{
    return ReadFile(path_);
}

std::string Head(const std::string &status, const std::string &headers)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

// Sizes are written in hexadecimal: 20 bytes in chunks of 16 give "10", "4" and the closing "0".
// An empty body gives just the closing chunk. chunksize must be above 0, or the loop would not
// advance.
std::string Chunked(const std::string &body, size_t chunksize)
{
    std::string out;
    char line[32];
    for (size_t pos = 0; pos < body.size(); pos += chunksize) {
        size_t n = body.size() - pos < chunksize ? body.size() - pos : chunksize;
        snprintf(line, sizeof(line), "%zx\r\n", n);
        out += line;
        out.append(body, pos, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A xorshift generator with a fixed seed: every call gives the same bytes, and a shorter pattern
// is the start of a longer one.
std::string Pattern(size_t size)
{
    std::string out(size, 0);
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

}  // namespace kivtest
