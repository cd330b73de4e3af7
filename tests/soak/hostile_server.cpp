/*
 * Serves scripted replies over real sockets while recording what each client sends. An acceptor
 * thread gives each connection its own Serve thread, which reads the first request head, picks the
 * feed for its path and sends the pieces the feed returns. The threads share routes_ and
 * connections_ under mutex_, and all of them wait through Wait, which also watches the stop pipe.
 */
#include "hostile_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "script_server.h"

namespace kivsoak {

namespace {

// How long a connection's thread waits for the client to take more bytes.
constexpr int kSendDeadlineMs = 30000;

}  // namespace

Feed Fixed(const std::string &bytes, bool stall)
{
    // The bytes are captured by value, so the feed may outlive the argument. Step 0 sends them and
    // step 1 ends the reply; with stall, Serve never asks for step 1.
    return [bytes, stall](size_t step, std::string *out, int *pausems) {
        if (step > 0)
            return false;
        *out = bytes;
        *pausems = stall ? kStall : 0;
        return true;
    };
}

HostileServer::HostileServer()
{
    if (pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    listenfd_ = kivtest::ListenLoopback(64, &port_);
    if (listenfd_ < 0)
        throw std::runtime_error("listen");
    acceptor_ = std::thread(&HostileServer::Accept, this);
}

HostileServer::~HostileServer()
{
    char stop = 1;
    // Nobody reads this byte, so the pipe stays readable and wakes every thread, including those
    // that reach Wait later.
    ssize_t ignored = write(stop_[1], &stop, 1);
    (void)ignored;
    // The acceptor is the one thread that adds to threads_, so once it has ended the vector can be
    // walked without the lock.
    acceptor_.join();
    for (std::thread &t : threads_)
        t.join();
    close(listenfd_);
    close(stop_[0]);
    close(stop_[1]);
}

void HostileServer::Route(const std::string &path, Feed feed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(feed);
}

std::string HostileServer::Url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HostileServer::Connection> HostileServer::Connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int HostileServer::Requests(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Connection &c : connections_)
        n += c.path == path;
    return n;
}

// Waits for fd (or, with fd -1, only for the stop); false when the server
// stops or the time runs out. ms -1 waits without a time limit.
bool HostileServer::Wait(int fd, short events, int ms)
{
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, events, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, ms);
    // The stop wins even when fd is ready too. Errors and hang-ups also set revents, so the
    // caller's next recv finds them.
    return n > 0 && !(fds[0].revents & POLLIN) && fd >= 0 && fds[1].revents;
}

void HostileServer::Accept()
{
    while (Wait(listenfd_, POLLIN, -1)) {
        int fd = accept4(listenfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back();
        // Serve gets an index, not a reference, because a later emplace_back may move the
        // connections.
        threads_.emplace_back(&HostileServer::Serve, this, fd, connections_.size() - 1);
    }
}

void HostileServer::Serve(int fd, size_t index)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Everything the client sends is kept; the reply starts once the first
    // request's head has ended.
    auto receive = [&] {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_[index].received.append(buf, static_cast<size_t>(n));
                continue;
            }
            // True means the socket is drained for now but still open, which relies on accept4
            // having made it non-blocking.
            return n == 0 ? false : errno == EAGAIN || errno == EWOULDBLOCK;
        }
    };
    auto closed = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[index].closed = true;
    };

    Feed feed;
    for (;;) {
        if (!Wait(fd, POLLIN, kSendDeadlineMs) || !receive()) {
            closed();
            close(fd);
            return;
        }
        // Taken only after receive has returned, since receive locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        Connection &c = connections_[index];
        size_t end = c.received.find("\r\n\r\n");
        if (end == std::string::npos)
            continue;
        size_t sp = c.received.find(' '), sp2 = c.received.find(' ', sp + 1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a". A head without two
        // spaces is recorded as "?".
        c.path = sp < end && sp2 < end ? c.received.substr(sp + 1, sp2 - sp - 1) : "?";
        auto route = routes_.find(c.path);
        // The feed is copied under the lock and later called without it, so a slow feed does not
        // hold up other connections.
        feed = route != routes_.end() ? route->second : Fixed(kivtest::Head("404 Not Found", "Content-Length: 0\r\n"));
        break;
    }

    bool clientgone = false;
    for (size_t step = 0; !clientgone; step++) {
        std::string bytes;
        int pausems = 0;
        if (!feed(step, &bytes, &pausems))
            break;
        for (size_t done = 0; done < bytes.size();) {
            // Input is watched while sending too, so a second request is recorded and a client
            // that leaves is noticed in mid-reply.
            if (!Wait(fd, POLLOUT | POLLIN, kSendDeadlineMs)) {
                clientgone = true;
                break;
            }
            if (!receive()) {
                clientgone = true;
                break;
            }
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0) {
                clientgone = true;
                break;
            }
            done += static_cast<size_t>(n);
            std::lock_guard<std::mutex> lock(mutex_);
            connections_[index].sent += static_cast<size_t>(n);
        }
        if (clientgone || pausems == 0)
            continue;
        if (pausems == kStall) {
            // Set before the wait, so that a test can see through Connections that the stall has
            // begun.
            std::lock_guard<std::mutex> lock(mutex_);
            connections_[index].fed = true;
        }
        // A pause still takes in what the client sends, and ends early when
        // it goes away.
        auto until = pausems == kStall ? -1 : pausems;
        while (Wait(fd, POLLIN, until)) {
            if (!receive()) {
                clientgone = true;
                break;
            }
        }
        if (!clientgone && pausems == kStall)
            clientgone = true;  // the server stopped
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[index].fed = true;
    }
    // The reply is over: what the client still sends is kept until it goes.
    shutdown(fd, SHUT_WR);
    // Reading on before the close matters: closing a socket with unread input can reset the
    // connection and cost the client the end of the reply.
    while (!clientgone && Wait(fd, POLLIN, kSendDeadlineMs))
        clientgone = !receive();
    closed();
    close(fd);
}

}  // namespace kivsoak
