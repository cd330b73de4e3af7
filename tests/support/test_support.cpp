#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivtest {

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's in place, so
    // this string becomes the path.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kivtest.XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

CaptureFd::CaptureFd(int fd) : fd_(fd)
{
    char templ[] = "/tmp/kivcapture.XXXXXX";
    int tmp = mkstemp(templ);
    if (tmp < 0)
        throw std::runtime_error("mkstemp failed");
    tmpname_ = templ;
    // Text still in stdio buffers belongs to the old target, so it is flushed before the
    // descriptor is switched.
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

std::string CaptureFd::Finish()
{
    // saved_ is -1 once the descriptor is restored, so the destructor's call after an explicit
    // Finish leaves it alone.
    if (saved_ >= 0) {
        // Buffered output must reach the temporary file before the descriptor points back to its
        // old target.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    std::string text = ReadFile(tmpname_);
    unlink(tmpname_.c_str());
    return text;
}

CaptureFd::~CaptureFd()
{
    Finish();
}

bool SettleThreads()
{
    pid_t tid = 0;
    // tid is written by the thread and read only after join(), so the two accesses cannot race.
    std::thread([&tid] { tid = gettid(); }).join();
    std::string task = "/proc/self/task/" + std::to_string(tid);
    return WaitFor([&task] { return access(task.c_str(), F_OK) != 0; });
}

int CountOpenFds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            count++;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

std::string DescribeOpenFds()
{
    std::string out;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return out;
    // The listing itself holds a descriptor open; it is left out by number so that it does not
    // look like a leak.
    int self = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == self)
            continue;
        char target[512];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminator and returns -1 on failure, in which case the target is shown
        // as empty.
        target[n > 0 ? n : 0] = '\0';
        out += std::string(" ") + entry->d_name + "=" + target;
    }
    closedir(dir);
    return out;
}

void AddSbinToPath()
{
    const char *old = getenv("PATH");
    std::string path = old && *old ? old : "/usr/local/bin:/usr/bin:/bin";
    for (const char *dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
        // The colons on both ends make this match whole entries only: with "/usr/sbin:/bin",
        // "/usr/sbin" is found but "/sbin" is not, and is appended.
        if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos)
            path += std::string(":") + dir;
    }
    setenv("PATH", path.c_str(), 1);
}

bool EnterPrivateNetwork()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // The current flags were read first, so setting IFF_UP keeps the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    // The process has already left its old network by now, so returning false, which means nothing
    // changed, would mislead the caller.
    if (!up) {
        fprintf(stderr, "cannot bring up the loopback interface of a private network\n");
        abort();
    }
    return true;
}

std::vector<TcpSocketRow> TcpSockets()
{
    std::vector<TcpSocketRow> rows;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned localaddr = 0, localport = 0, remoteaddr = 0, remoteport = 0, state = 0;
        unsigned long txqueue = 0, rxqueue = 0;
        // Addresses, ports, state and queues are hexadecimal: a local port of 1F90 becomes 8080.
        // The skipped slot number does not count towards the 7.
        if (sscanf(line.c_str(), " %*d: %x:%x %x:%x %x %lx:%lx", &localaddr, &localport, &remoteaddr, &remoteport,
                   &state, &txqueue, &rxqueue) != 7)
            continue;
        TcpSocketRow row;
        row.localport = static_cast<int>(localport);
        row.remoteport = static_cast<int>(remoteport);
        row.state = static_cast<int>(state);
        row.sendqueue = static_cast<long>(txqueue);
        row.receivequeue = static_cast<long>(rxqueue);
        rows.push_back(row);
    }
    return rows;
}

bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ReapWithin(pid_t pid, int timeoutms, int *status)
{
    int ignored = 0;
    if (!status)
        status = &ignored;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // A pidfd turns readable when the process exits, which gives waitpid's wait a time limit; on a
    // timeout the child is left unreaped.
    if (pidfd >= 0) {
        pollfd exited = {pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&exited, 1, timeoutms)) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (ready == 0)
            return false;
    }
    // Exited (or no pidfd: an old kernel, where this waits without a bound).
    pid_t reaped;
    while ((reaped = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    // ECHILD means there is no such child left to wait for, which counts as success although
    // *status was not filled in.
    return reaped == pid || (reaped < 0 && errno == ECHILD);
}

std::string InForkedChild(const std::function<std::string()> &body, bool *exited)
{
    *exited = false;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string text = body();
        for (size_t at = 0; at < text.size();) {
            ssize_t put = write(report[1], text.data() + at, text.size() - at);
            if (put <= 0)
                _exit(1);
            at += static_cast<size_t>(put);
        }
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while (child > 0 && (got = read(report[0], buf, sizeof(buf))) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    if (child > 0 && ReapWithin(child, 60000, &status))
        *exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return child > 0 ? text : "no child";
}

std::vector<pid_t> ProcessesOf(const std::string &path)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent *e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        // atoi gives 0 for names that are not numbers, which drops /proc entries such as "self"
        // and "meminfo".
        if (pid <= 0)
            continue;
        char exe[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof(exe) - 1);
        // The link holds the resolved path, so a path that goes through a symbolic link does not
        // match. Processes whose link cannot be read are passed over.
        if (n > 0 && std::string(exe, static_cast<size_t>(n)) == path)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

}  // namespace kivtest
