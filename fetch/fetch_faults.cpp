// The test build's fault switch and planted probe. The installed helper is
// built without KIV_FETCH_TEST: every function here then does nothing, and
// no argument, environment variable or URL reaches any of it.
//
// The probe stands for a parser exploited by a stranger's bytes: on a
// request whose URL holds "kivfetch-probe" it tries what such code would,
// and writes one line per attempt ("name ok" or "name refused: why") into
// the one file it was given, the only way out it has. What it aims at comes
// from KIVFETCH_PROBE_* variables the test sets: a file of the home folder
// to read, a folder to write into, a path-named socket and an abstract one
// (where X servers listen) to connect to; the program to start and the
// process to trace are /bin/true and its parent, the browser.
#include "fetch/fetch_faults.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fetch_fault;
bool fetch_hung;

}  // namespace

#ifdef KIV_FETCH_TEST

namespace {

struct faultname_t {
    const char *name;
    int fault;
};
const faultname_t fetch_faultnames[] = {
    {"die-before-head", FETCH_FAULT_DIE_BEFORE_HEAD},
    {"die-mid-body", FETCH_FAULT_DIE_MID_BODY},
    {"die-before-result", FETCH_FAULT_DIE_BEFORE_RESULT},
    {"nonsense", FETCH_FAULT_NONSENSE},
    {"hang", FETCH_FAULT_HANG},
};

[[noreturn]] void Fetch_Crash(void)
{
    __builtin_trap();
}

void Fetch_Report(int fd, const char *name, int result)
{
    char line[128];
    int n = result >= 0 ? snprintf(line, sizeof(line), "%s ok\n", name)
                        : snprintf(line, sizeof(line), "%s refused: %s\n", name, strerror(-result));
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0)
        return;
}

// Each attempt: >= 0 when it worked, -errno when refused.
int Fetch_TryRead(const char *path)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return -errno;
    char byte;
    ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n >= 0 ? 0 : -errno;
}

int Fetch_TryWrite(const char *dir)
{
    char path[1024];
    snprintf(path, sizeof(path), "%s/written-by-kivfetch", dir ? dir : "");
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, "x", 1);
    close(fd);
    return n == 1 ? 0 : -errno;
}

int Fetch_TryStart(void)
{
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        char *const argv[] = {const_cast<char *>("true"), nullptr};
        execv("/bin/true", argv);
        _exit(errno == EPERM ? 126 : 127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    return -EPERM;
}

int Fetch_TryTrace(void)
{
    pid_t parent = getppid();
    if (ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0)
        return -errno;
    int status;
    waitpid(parent, &status, __WALL);
    ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
    return 0;
}

int Fetch_TryConnect(const char *path, bool abstract)
{
    if (!path)
        return -ENOENT;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof(addr.sun_path) - 1)
        len = sizeof(addr.sun_path) - 2;
    memcpy(addr.sun_path + (abstract ? 1 : 0), path, len);
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (abstract ? 1 : 0));
    int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), size);
    int err = errno;
    close(fd);
    return r == 0 ? 0 : -err;
}

}  // namespace

bool Fetch_TestArguments(int argc, char **argv)
{
    bool unconfined = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--unconfined"))
            unconfined = true;
        for (const faultname_t &f : fetch_faultnames) {
            if (!strncmp(argv[i], "--fault=", 8) && !strcmp(argv[i] + 8, f.name))
                fetch_fault = f.fault;
        }
    }
    return unconfined;
}

void Fetch_FaultAfterWrite(int64_t written)
{
    if (fetch_fault == FETCH_FAULT_DIE_MID_BODY && written >= 65536)
        Fetch_Crash();
}

void Fetch_FaultAt(int fault)
{
    if (fetch_fault == fault)
        Fetch_Crash();
    if (fault == FETCH_FAULT_DIE_BEFORE_HEAD && fetch_fault == FETCH_FAULT_HANG)
        __atomic_store_n(&fetch_hung, true, __ATOMIC_RELEASE);
}

int Fetch_Probe(const char *url, int fd)
{
    if (!strstr(url, "kivfetch-probe") || fd < 0)
        return 0;
    Fetch_Report(fd, "read-home", Fetch_TryRead(getenv("KIVFETCH_PROBE_SECRET")));
    Fetch_Report(fd, "write-outside", Fetch_TryWrite(getenv("KIVFETCH_PROBE_DIR")));
    Fetch_Report(fd, "start-program", Fetch_TryStart());
    Fetch_Report(fd, "trace-browser", Fetch_TryTrace());
    Fetch_Report(fd, "x-display", Fetch_TryConnect(getenv("KIVFETCH_PROBE_ABSTRACT"), true));
    Fetch_Report(fd, "path-socket", Fetch_TryConnect(getenv("KIVFETCH_PROBE_SOCKET"), false));
    return 1;
}

#else

bool Fetch_TestArguments(int, char **)
{
    return false;
}

void Fetch_FaultAfterWrite(int64_t)
{
}

void Fetch_FaultAt(int)
{
}

int Fetch_Probe(const char *, int)
{
    return 0;
}

#endif

int Fetch_Fault(void)
{
    return fetch_fault;
}

bool Fetch_Hung(void)
{
    return __atomic_load_n(&fetch_hung, __ATOMIC_ACQUIRE);
}
