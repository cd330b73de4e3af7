// The "browser" of the crash and order tests: this very test program started
// again as a child process that runs the plug-in core through one engine
// start (download, install, run) and reports what it ran, so that the test
// can kill it dead at a named step, or trace its calls, and start it again
// on what it left on disk. And the server it downloads the engine from.
#pragma once

#include <string>
#include <vector>

#include "release_server.h"

namespace kivtest {

// One start of the browser child.
struct BrowserRound {
    std::string home;       // HOME for the child
    std::string statehome;  // XDG_STATE_HOME, or empty for the one below HOME
    std::string url;        // the engine download
    std::string digest;     // the engine digest the child is built with
    std::string crashat;    // the crash point at which the child kills itself, or empty
    std::vector<std::string> wrapper;  // a command the child runs under (strace ...), or none
};

struct BrowserOutcome {
    bool killed = false;   // ended by SIGKILL (at its crash point)
    bool exited = false;   // ended by itself
    int exitcode = -1;
    std::string ran;       // the hex SHA-256 of the program that ran as the engine, or empty
    std::string log;       // the core's log
};

// Runs the child and waits (bounded) for it to end. The engine it started is
// ended with it.
BrowserOutcome RunBrowser(const BrowserRound &round);

// The engine on a loopback release server of one file, with a strong
// validator, "Range: bytes=N-" honoured (206) and the first whole answer cut
// short after cutat bytes, so that a download breaks off and is kept.
class RangeServer {
public:
    explicit RangeServer(std::string body, size_t cutat = std::string::npos)
    {
        server_.Put(kPath, {std::move(body), cutat, true});
    }
    std::string url() const { return server_.url(kPath); }

private:
    static constexpr char kPath[] = "/quenbo/linux_amd64/kivarena.gl64";
    ReleaseServer server_;
};

}  // namespace kivtest
