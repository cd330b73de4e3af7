/*
 * Plays a DNS server in private namespaces, so a test decides when a lookup gets its answer. The
 * constructor prepares the namespaces, the /etc files and the socket, then starts a thread running
 * Serve, which counts queries and parks them in held_. Answer, called from the test's side,
 * empties the same list, so both touch it under mutex_; Reply builds and sends packets without the
 * lock. RunIsolated does all this in a forked child, leaving the caller's namespaces as they were.
 */
#include "fake_resolver.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace kivtest {

namespace {

bool BringLoopbackUp()
{
    // The socket only gives the ioctls a descriptor in the new network namespace, where loopback
    // starts out down. The flags are read first so that setting two of them keeps the rest.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Writes text to a fresh file and mounts it over target.
bool Replace(const char *target, const std::string &text, std::string *error)
{
    char name[] = "/tmp/kivresolvXXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        *error = std::string("cannot write a file for ") + target;
        return false;
    }
    close(fd);
    chmod(name, 0644);
    bool ok = mount(name, target, nullptr, MS_BIND, nullptr) == 0;
    if (!ok)
        *error = std::string("cannot mount over ") + target + ": " + strerror(errno);
    unlink(name);  // the mount keeps the file
    return ok;
}

// The name in a query, lower case, labels joined by dots; empty when malformed.
std::string QueryName(const std::vector<unsigned char> &q, size_t *end)
{
    std::string name;
    // Questions start after the 12-byte header: the bytes 4 slow 4 test 0 give slow.test and an
    // end of 23. A length over 63, compression pointers included, is refused. Without a root
    // label, end lands past the buffer and Reply's size check drops the query.
    size_t pos = 12;
    while (pos < q.size() && q[pos]) {
        size_t len = q[pos];
        if (len > 63 || pos + 1 + len > q.size())
            return "";
        if (!name.empty())
            name += '.';
        for (size_t i = 0; i < len; i++)
            name += static_cast<char>(tolower(q[pos + 1 + i]));
        pos += 1 + len;
    }
    *end = pos + 1;  // past the root label
    return name;
}

}  // namespace

FakeResolver::FakeResolver(int delayms) : delayms_(delayms)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        error_ = std::string("unshare: ") + strerror(errno);
        return;
    }
    // A new mount namespace can still share mount events with the one it was copied from; without
    // this the mounts below could appear over the host's own /etc files.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("private mounts: ") + strerror(errno);
        return;
    }
    if (!BringLoopbackUp()) {
        error_ = "cannot bring the loopback interface up";
        return;
    }
    // One server, a long timeout and several attempts: a lookup it does not
    // answer stays blocked for minutes, longer than any test.
    if (!Replace("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", &error_) ||
        !Replace("/etc/nsswitch.conf", "hosts: files dns\n", &error_))
        return;

    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        pipe2(stoppipe_, O_CLOEXEC) != 0) {
        error_ = std::string("DNS socket: ") + strerror(errno);
        return;
    }
    // Started last, so an early return above leaves no thread to join, just descriptors for the
    // destructor to close.
    server_ = std::thread([this] { Serve(); });
    ok_ = true;
}

FakeResolver::~FakeResolver()
{
    // The byte wakes poll in Serve; joining before the closes keeps the thread from using closed
    // descriptors.
    if (server_.joinable()) {
        char c = 0;
        (void)!write(stoppipe_[1], &c, 1);
        server_.join();
    }
    for (int fd : {sock_, stoppipe_[0], stoppipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

int FakeResolver::Queries()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
}

bool FakeResolver::WaitForQueries(int n, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return queries_ >= n; });
}

void FakeResolver::Answer()
{
    std::vector<Held> held;
    {
        // One lock covers the flag and the swap, so a query is either in this batch or sees
        // answering_ set. With a delay above zero, later queries still wait out that delay.
        std::lock_guard<std::mutex> lock(mutex_);
        answering_ = true;
        held.swap(held_);
    }
    for (const Held &h : held)
        Reply(h.query, h.peer.data(), static_cast<unsigned>(h.peer.size()));
}

void FakeResolver::Queue(const std::vector<unsigned char> &query, const void *peer, unsigned peerlen)
{
    // The caller holds mutex_. With a negative delay Serve ignores the due time.
    auto *p = static_cast<const unsigned char *>(peer);
    held_.push_back({query, std::vector<unsigned char>(p, p + peerlen),
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(delayms_ < 0 ? 0 : delayms_)});
}

void FakeResolver::Serve()
{
    for (;;) {
        // Answers that have come due, and the wait until the next one.
        std::vector<Held> due;
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = std::chrono::steady_clock::now();
            if (delayms_ >= 0) {
                for (auto it = held_.begin(); it != held_.end();) {
                    if (it->due <= now) {
                        due.push_back(*it);
                        it = held_.erase(it);
                        continue;
                    }
                    // The cast drops fractions, so one is added to keep poll from waking early:
                    // 2.4 ms left gives a timeout of 3. The shortest wait wins, and -1 blocks
                    // until input comes.
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count() + 1;
                    timeout = timeout < 0 || ms < timeout ? static_cast<int>(ms) : timeout;
                    ++it;
                }
            }
        }
        for (const Held &h : due)
            Reply(h.query, h.peer.data(), static_cast<unsigned>(h.peer.size()));

        pollfd pfd[2] = {{sock_, POLLIN, 0}, {stoppipe_[0], POLLIN, 0}};
        if (poll(pfd, 2, timeout) < 0 && errno != EINTR)
            return;
        if (pfd[1].revents)
            return;
        if (!(pfd[0].revents & POLLIN))
            continue;
        unsigned char buf[1500];
        sockaddr_storage peer;
        socklen_t peerlen = sizeof(peer);
        ssize_t n = recvfrom(sock_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&peer), &peerlen);
        // Drops datagrams too short for a DNS header, and the -1 of a failed receive.
        if (n < 12)
            continue;
        std::vector<unsigned char> query(buf, buf + n);
        size_t end = 0;
        std::string name = QueryName(query, &end);
        // The suffix includes its leading dot: a.dead.test matches, undead.test does not.
        bool dead = name == "dead.test" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".dead.test") == 0);
        bool now = false;
        {
            // Counting and queuing share one lock, so a test that sees the count and then calls
            // Answer finds the query in held_. Dead names are counted but not queued.
            std::lock_guard<std::mutex> lock(mutex_);
            queries_++;
            if (!dead) {
                now = answering_ && delayms_ <= 0;
                if (!now)
                    Queue(query, &peer, peerlen);
            }
        }
        cond_.notify_all();
        if (now)
            Reply(query, &peer, peerlen);
    }
}

void FakeResolver::Reply(const std::vector<unsigned char> &q, const void *peer, unsigned peerlen)
{
    size_t end = 0;
    std::string name = QueryName(q, &end);
    if (name.empty() || end + 4 > q.size())
        return;
    int qtype = q[end] << 8 | q[end + 1];
    bool known = name == "slow.test" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".slow.test") == 0);
    bool address = known && qtype == 1;
    // Keeps the header, with the id the client matches on, and the question, 27 bytes for
    // slow.test; anything after that, such as an EDNS record, is left out.
    std::vector<unsigned char> r(q.begin(), q.begin() + static_cast<long>(end + 4));
    r[2] = 0x81;                   // a response, recursion desired
    r[3] = known ? 0x80 : 0x83;    // recursion available; NXDOMAIN for unknown names
    r[4] = 0, r[5] = 1;            // one question
    r[6] = 0, r[7] = address ? 1 : 0;
    for (int i = 8; i < 12; i++)
        r[i] = 0;
    if (address) {
        const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        r.insert(r.end(), rr, rr + sizeof(rr));
    }
    sendto(sock_, r.data(), r.size(), 0, static_cast<const sockaddr *>(peer), peerlen);
}

int RunIsolated(const std::function<bool(FakeResolver &)> &body, int delayms)
{
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int code;
        {
            // The inner scope runs the destructor, and so stops the thread, before _exit, which
            // runs no destructors and flushes no stdio.
            FakeResolver resolver(delayms);
            code = !resolver.ok() ? 77 : body(resolver) ? 0 : 1;
            if (!resolver.ok())
                fprintf(stderr, "fake resolver: %s\n", resolver.error().c_str());
        }
        fflush(stdout);
        fflush(stderr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit status and counts as failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace kivtest
