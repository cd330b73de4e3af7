// Small helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data);

// Captures everything written to a descriptor (standard error, say) while the
// object lives.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;
    // Stops capturing and returns what was written.
    std::string Finish();

private:
    int fd_;
    int saved_ = -1;
    std::string tmpname_;
};

// Starts and joins one thread, and returns once its task has left
// /proc/self/task (the kernel may list it for a moment after join() returns,
// as it wakes the joiner before the task is gone): a sanitizer's helper
// threads, which start with a program's first thread and stay, then exist
// before a test counts threads. False when the task never left.
bool SettleThreads();

// Number of open descriptors of this process.
int CountOpenFds();
// The open descriptors and what each names, for a leak's failure message.
std::string DescribeOpenFds();

// Adds the system's sbin folders to PATH where missing. Tools such as dpkg
// run ldconfig and start-stop-daemon from there, and a normal user's PATH
// often lacks them.
void AddSbinToPath();

// Moves this process into a network namespace of its own with only the
// loopback interface, up, when it runs as root (otherwise it does nothing and
// returns false). Tests that must listen on a fixed port call it before any
// thread starts, from a static initialiser: another suite on the same machine
// then cannot hold that port. Children started later share the namespace.
bool EnterPrivateNetwork();

// An IPv4 TCP socket of this process's network as /proc/net/tcp lists it.
struct TcpSocketRow {
    int localport = 0;
    int remoteport = 0;
    int state = 0;          // the kernel's TCP state: 1 established, 2 SYN sent, 10 listening, ...
    long sendqueue = 0;     // bytes sent and not yet acknowledged by the peer
    long receivequeue = 0;  // bytes received and not yet read by whoever holds the socket
};
std::vector<TcpSocketRow> TcpSockets();

// Polls a condition every few milliseconds until it holds or the time is up.
// The limit is a deadline for a failure, generous so that a busy machine does
// not fail a test that is merely slow.
bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Reaps the child once it has exited, waiting on a pidfd for at most the
// given time (a bound that only catches a child that does not end); true when
// it was reaped, with its status.
bool ReapWithin(pid_t pid, int timeoutms, int *status = nullptr);

// Runs body in a forked child (for what must not touch this process: a
// mount namespace, say) and returns the text it returned, read back through
// a pipe once the child has exited; *exited tells whether it exited itself.
// The child makes only the calls body makes and never returns into the test.
std::string InForkedChild(const std::function<std::string()> &body, bool *exited);

// Processes whose executable is the file at the path.
std::vector<pid_t> ProcessesOf(const std::string &path);

}  // namespace kivtest
