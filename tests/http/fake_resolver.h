// A resolver for tests of name lookups: the calling process moves into a
// private network and mount namespace, /etc/resolv.conf and
// /etc/nsswitch.conf are replaced there by files that send every lookup to a
// DNS server on 127.0.0.1:53 that this object plays, and that server answers
// late (when the test says so) or never. Only root can make the namespaces,
// and only a single-threaded process can change its mount namespace, so the
// usual form is RunIsolated: a forked child does it and runs the test body.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

class FakeResolver {
public:
    // Moves the process into the namespaces and starts the server. Names
    // under "dead.test" are never answered. The others are held until
    // Answer(), or, with a delay of zero or more, answered that many
    // milliseconds after they came. ok() tells whether it all worked.
    explicit FakeResolver(int delayms = -1);
    ~FakeResolver();
    FakeResolver(const FakeResolver &) = delete;
    FakeResolver &operator=(const FakeResolver &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // Queries received so far (A and AAAA count apart).
    int Queries();
    // Waits up to seconds for at least n queries.
    bool WaitForQueries(int n, double seconds);
    // Answers every held query and all later ones: names under "slow.test"
    // are 127.0.0.1 (A) and have no AAAA; other names do not exist.
    void Answer();

private:
    void Serve();
    void Queue(const std::vector<unsigned char> &query, const void *peer, unsigned peerlen);
    void Reply(const std::vector<unsigned char> &query, const void *peer, unsigned peerlen);

    bool ok_ = false;
    std::string error_;
    int sock_ = -1;
    int stoppipe_[2] = {-1, -1};
    std::thread server_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int queries_ = 0;
    bool answering_ = false;
    int delayms_ = -1;
    struct Held {
        std::vector<unsigned char> query;
        std::vector<unsigned char> peer;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<Held> held_;
};

// Runs body in a forked child inside a FakeResolver. Returns the child's
// exit status: 0 when body returned true, 77 when the namespaces could not be
// made (not root), 1 otherwise. The child ends with _exit, leaving behind any
// lookup still blocked in it.
int RunIsolated(const std::function<bool(FakeResolver &)> &body, int delayms = -1);

}  // namespace kivtest
