// A scripted HTTP server on 127.0.0.1 for the download tests: for each
// connection it accepts it reads the request, then plays that connection's
// script of byte chunks and pauses, and closes. It records the requests.
// Every wait has a deadline, and the destructor stops it at once.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

struct ScriptStep {
    std::string bytes;  // sent with one send call; "{PORT}" becomes the server's port
    int pausems = 0;    // then a pause, so the next bytes arrive separately
    bool reset = false;  // then the connection is reset (RST) instead of going on
};
using Script = std::vector<ScriptStep>;

class ScriptServer {
public:
    // One script per connection, in order of arrival. With repeatlast the last
    // script serves every further connection.
    // On a port of the system's choosing, or on the given one (a build
    // setting may name a fixed one).
    explicit ScriptServer(std::vector<Script> scripts, bool repeatlast = false, int port = 0);
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path) const;
    // The request bytes of every connection served so far.
    std::vector<std::string> requests();
    // Connections accepted so far.
    int connections();
    // Connections the server is done with (script played, cut short or
    // stopped), so a test can tell that a client left while the server was
    // still in a pause.
    int finished();

private:
    void Run();
    void Serve(int fd, const Script &script);
    bool Wait(int fd, short events, int ms);
    bool Sleep(int ms);

    std::vector<Script> scripts_;
    bool repeatlast_;
    int listenfd_ = -1;
    int stoppipe_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    int accepted_ = 0;
    int finished_ = 0;
    std::thread thread_;
};

// Points the log at a file of its own while it lives; text() is what was
// logged so far. Create it before any download thread starts.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;

private:
    std::string path_;
    const char *saved_;
};

// A TCP socket listening on 127.0.0.1 on *port, or on a port of the system's
// choice when *port is 0; *port receives the port. -1 on failure.
int ListenLoopback(int backlog, int *port);
// A loopback port where connections are refused, for as long as the object
// lives: it holds a socket bound to the port that never listens, so the
// kernel answers every connect with a reset and no other socket can take the
// port meanwhile (a port number whose probe socket was closed could be handed
// to someone else's listener at any moment).
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort &) = delete;
    RefusingLoopbackPort &operator=(const RefusingLoopbackPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A status-line-and-headers reply: "HTTP/1.1 <status>\r\n<headers>\r\n".
std::string Head(const std::string &status, const std::string &headers = "");
// The body as chunks of at most chunksize bytes, last chunk and blank line.
std::string Chunked(const std::string &body, size_t chunksize);
// size bytes of varied content.
std::string Pattern(size_t size);

}  // namespace kivtest
