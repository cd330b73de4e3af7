// A stop that arrives while a long response head is being applied ends the
// worker within a few hundred lines: the rest of the head is never applied
// and the completion callback never runs. The worker is held at the cookie
// store's lock on the head's first Set-Cookie line while the stop is made,
// so the stop lands mid-head on every run; what was applied is read back
// from the store, not timed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "http/cookies.h"
#include "http/download.h"
#include "http/vfs_stream.h"
#include "script_server.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"
#include "test_support.h"

namespace {


std::set<std::string> Tasks()
{
    std::set<std::string> tasks;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                tasks.insert(e->d_name);
        closedir(d);
    }
    return tasks;
}

// Whether a thread not in before sleeps in a futex wait on the word at
// address (the first argument in /proc's record of its system call; 202 is
// futex on x86-64).
bool NewThreadWaitsOn(const std::set<std::string> &before, const void *address)
{
    char expected[64];
    snprintf(expected, sizeof(expected), "202 0x%lx ", reinterpret_cast<unsigned long>(address));
    for (const std::string &tid : Tasks())
        if (!before.count(tid) &&
            kivtest::ReadFile("/proc/self/task/" + tid + "/syscall").rfind(expected, 0) == 0)
            return true;
    return false;
}

// The names of the stored cookies that came from a server text ending in
// suffix.
std::set<std::string> CookieNamesFrom(const std::string &suffix)
{
    std::set<std::string> names;
    Sys_LockMutex(com_resourcemutex);
    for (cookierec_t *c = cookies; c; c = c->next) {
        std::string host = c->host;
        if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.insert(c->name);
    }
    Sys_UnlockMutex(com_resourcemutex);
    return names;
}

std::atomic<int> completions;
void Completed(download_t *)
{
    completions++;
}

TEST(HeadStopTest, AStopDuringALongHeadLeavesTheRestUnapplied)
{
    constexpr int kLines = 20000;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < kLines; i++)
        head += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
    head += "Set-Cookie: last=1\r\nContent-Length: 4\r\n\r\n";

    int port = 0;
    int listenfd = kivtest::ListenLoopback(1, &port);
    ASSERT_GE(listenfd, 0);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/head";
    completions = 0;
    std::set<std::string> before = Tasks();
    download_t *dl = DL_Create(url.c_str(), DL_DEFAULT_MAXBODYSIZE);
    ASSERT_NE(dl, nullptr);
    ASSERT_TRUE(DL_CreateThread(dl, VFSPIPE_Open(), Completed));

    // The request has been built (its Cookie line taken from the store) and
    // sent: from here on the worker waits for the head.
    pollfd p = {listenfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the worker connected";
    int fd = accept(listenfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd r = {fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&r, 1, 30000) == 1 ? recv(fd, buf, sizeof(buf), 0) : -1;
        ASSERT_GT(n, 0) << "the request arrived";
        request.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(com_resourcemutex, nullptr) << "the store's lock exists once a request was built";

    // The whole head, while the store is locked: the worker receives it all
    // and then waits on the lock at the first Set-Cookie line.
    Sys_LockMutex(com_resourcemutex);
    for (size_t sent = 0; sent < head.size();) {
        ssize_t n = send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    bool held = kivtest::WaitFor([&] { return NewThreadWaitsOn(before, com_resourcemutex); }, std::chrono::seconds(30));
    // What DL_Close does first, without its wait: the lock is still ours.
    Sys_AtomicStore(&dl->keeprunning, 0);
    Sys_UnlockMutex(com_resourcemutex);
    ASSERT_TRUE(held) << "the worker was seen waiting on the store's lock";
    DL_Close(dl);
    close(fd);
    close(listenfd);

    std::set<std::string> names = CookieNamesFrom(":" + std::to_string(port));
    EXPECT_FALSE(names.empty()) << "the lines before the stop was seen were applied";
    EXPECT_EQ(names.count("last"), 0u) << "the end of the head was applied after the stop";
    int newest = -1;
    for (const std::string &name : names)
        if (name[0] == 'c')
            newest = std::max(newest, atoi(name.c_str() + 1));
    EXPECT_LT(newest, 1000) << "a stop is seen within a few hundred lines, not after " << newest;
    EXPECT_EQ(completions, 0) << "a stopped download ends without its completion";
}

}  // namespace
