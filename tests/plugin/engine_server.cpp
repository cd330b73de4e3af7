/*
 * One thread accepts a connection, reads the request head, answers and closes before it takes the
 * next, so replies never overlap. The test's thread and this one share the reply, the two flags
 * and the request count under lock_, and wake_ cuts a held body's pause short. Each answer works
 * from its own copy of the reply, so SetReply reaches only requests whose head is read later. The
 * destructor raises stopping_ and joins, which works because the idle loop and the pauses look at
 * that flag.
 */
#include "engine_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "script_server.h"
#include "test_support.h"

namespace kivtest {

EngineServer::EngineServer(Reply reply) : reply_(std::move(reply))
{
    listener_ = ListenLoopback(8, &port_);
    if (listener_ < 0)
        throw std::runtime_error("cannot listen on loopback");
    // Started last: listener_ and port_ are set before the thread exists, so url() reads port_
    // without the lock, and a throw above leaves no thread to join.
    thread_ = std::thread([this] { Serve(); });
}

EngineServer::~EngineServer()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Closed only after the join, since Serve() polls and accepts on this descriptor until it
    // returns.
    close(listener_);
}

std::string EngineServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/quenbo/linux_amd64/kivarena.gl64";
}

int EngineServer::requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void EngineServer::SetReply(Reply reply)
{
    std::lock_guard<std::mutex> hold(lock_);
    reply_ = std::move(reply);
    // Arms the hold again: a Release() made before this call does not count for the new reply.
    released_ = false;
}

void EngineServer::Release()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Stays set until the next SetReply(), so a release that comes before the body reaches its
        // hold is not lost; the body then passes without a pause.
        released_ = true;
    }
    wake_.notify_all();
}

void EngineServer::Serve()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_)
                return;
        }
        pollfd pfd = {listener_, POLLIN, 0};
        // The 50 ms limit is how long an idle server can take to notice stopping_.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        Answer(conn);
        close(conn);
    }
}

bool EngineServer::SendAll(int conn, const char *data, size_t len)
{
    while (len) {
        // MSG_NOSIGNAL turns a client that hung up into a failed send; SIGPIPE would end the whole
        // test process. A send may also take only part, hence the loop.
        ssize_t sent = send(conn, data, len, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        len -= static_cast<size_t>(sent);
    }
    return true;
}

void EngineServer::AwaitHeadRead(int conn)
{
    sockaddr_in client = {};
    socklen_t len = sizeof(client);
    if (getpeername(conn, reinterpret_cast<sockaddr *>(&client), &len) != 0)
        return;
    int clientport = ntohs(client.sin_port);
    // The socket's state has no event to wait on: a bounded poll, whose bound
    // only catches a client that stopped reading.
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    sockaddr_in self = {};
    len = sizeof(self);
    getsockname(conn, reinterpret_cast<sockaddr *>(&self), &len);
    int selfport = ntohs(self.sin_port);
    while (std::chrono::steady_clock::now() < guard) {
        // A socket that is gone has nothing left to read.
        bool acked = true, read = true;
        // Both ends are on this machine, so the table has a row for each, told apart by swapped
        // ports. An empty send queue here means the head has reached the client's socket, and an
        // empty receive queue there that the client has taken it. Either alone could be true too
        // early.
        for (const TcpSocketRow &row : TcpSockets()) {
            if (row.localport == selfport && row.remoteport == clientport)
                acked = row.sendqueue == 0;
            if (row.localport == clientport && row.remoteport == selfport)
                read = row.receivequeue == 0;
        }
        if (acked && read)
            return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (stopping_)
                return;
        }
        poll(nullptr, 0, 1);
    }
}

void EngineServer::Answer(int conn)
{
    // The request head, read with a bound on size and time.
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        if (std::chrono::steady_clock::now() > deadline)
            return;
        pollfd pfd = {conn, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[2048];
        ssize_t got = recv(conn, buf, sizeof(buf), 0);
        if (got <= 0)
            return;
        head.append(buf, static_cast<size_t>(got));
    }
    Reply reply;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Counted only once a head has been read; a connection that closes or times out before
        // that leaves the count alone.
        requests_++;
        reply = reply_;
    }
    std::string status = reply.status == 200 ? "200 OK" : std::to_string(reply.status) + " Refused";
    // Content-Length gives the full body size even when cutat shortens what is sent, which is how
    // the client can tell that the body was cut.
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(conn, out.data(), out.size()))
        return;
    // The body in a receive of its own, as from a server farther away: it
    // goes out once the client has read the head.
    AwaitHeadRead(conn);
    size_t end = reply.cutat < reply.body.size() ? reply.cutat : reply.body.size();
    // With a body of 20000, holdat 1000 and cutat 5000, 1000 bytes go out, then the pause, then
    // 4000. The npos defaults exceed any body size, so they mean no pause and no cut.
    size_t first = reply.holdat < end ? reply.holdat : end;
    if (!SendAll(conn, reply.body.data(), first))
        return;
    if (first < end) {
        std::unique_lock<std::mutex> hold(lock_);
        // Bounded: the server lets go by itself after 30 seconds.
        wake_.wait_for(hold, std::chrono::seconds(30), [this] { return released_ || stopping_; });
        if (stopping_)
            return;
    }
    SendAll(conn, reply.body.data() + first, end - first);
}

}  // namespace kivtest
