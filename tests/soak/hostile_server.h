// A hostile HTTP server on 127.0.0.1 for the campaign's splash cases: each
// path is fed by a function that may go on for ever (an endless head or
// body, a stall), and every byte a client sends on a connection is kept,
// also what follows the first request, so that a second request smuggled
// into one is seen. Each connection has a thread of its own; the destructor
// stops them all at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivsoak {

// The next piece of a reply: step counts from 0. Sets the bytes to send and
// a pause after them; returns false when the reply is over (the server then
// ends its side of the connection). A pause of kStall waits until the client
// goes away or the server stops.
using Feed = std::function<bool(size_t step, std::string *bytes, int *pausems)>;
constexpr int kStall = -1;

// A reply of fixed bytes, then (if stall) silence with the connection open.
Feed Fixed(const std::string &bytes, bool stall = false);

class HostileServer {
public:
    HostileServer();
    ~HostileServer();
    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

    // Call before any client connects. Paths without a feed get a 404.
    void Route(const std::string &path, Feed feed);
    std::string Url(const std::string &path) const;

    struct Connection {
        std::string path;      // of the first request line ("" before it ended)
        std::string received;  // every byte the client sent
        size_t sent = 0;       // reply bytes sent
        bool fed = false;      // the feed ended or reached a stall
        bool closed = false;   // the client went away (or the server stopped)
    };
    std::vector<Connection> Connections();
    // Connections whose first request was for path.
    int Requests(const std::string &path);

private:
    void Accept();
    void Serve(int fd, size_t index);
    bool Wait(int fd, short events, int ms);

    int listenfd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Feed> routes_;
    std::vector<Connection> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kivsoak
