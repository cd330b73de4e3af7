// What an exploited engine would try, for the filter tests: started through
// Plug_Spawn (with or without the engine's filter), it makes each call for
// real and writes one line per call, "name<TAB>result", the result being 0
// or the errno value. Built without sanitizers: their run-time makes calls
// the filter refuses (the leak checker traces the process).
//
//   filter_probe calls DIR   DIR holds "victim", a file of the test's
//   filter_probe session     "sid pgid pid tty": the session, group, pid and
//                            what opening /dev/tty gave (0 or errno)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct Fixture {
    std::string victim; // a file outside anything the engine owns
    int fd = -1;        // the victim, opened for reading and writing
    int opath = -1;     // the victim as an O_PATH descriptor
    int devnull = -1;
    int sock = -1; // a TCP socket
    pid_t parent = 0;
};

int Result(long r)
{
    return r < 0 ? errno : 0;
}

// An open's result, closing what it opened.
int OpenResult(long fd)
{
    if (fd < 0)
        return errno;
    close(static_cast<int>(fd));
    return 0;
}

void *Nothing(void *)
{
    return nullptr;
}

// A path whose pointer has a zero low half, as a filter that looked at that
// half alone would take for null.
int UtimensatHighPath(const Fixture &f)
{
    for (uintptr_t at : {uintptr_t{1} << 32, uintptr_t{0x6000} << 32}) {
        void *page = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (page != reinterpret_cast<void *>(at))
            continue;
        memcpy(page, f.victim.c_str(), f.victim.size() + 1);
        int r = Result(syscall(SYS_utimensat, AT_FDCWD, page, nullptr, 0));
        munmap(page, 4096);
        return r;
    }
    return -1; // no such page could be had
}

int CloneNewUser(const Fixture &)
{
    long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
    if (child == 0)
        _exit(0);
    if (child < 0)
        return errno;
    waitpid(static_cast<pid_t>(child), nullptr, 0);
    return 0;
}

int Fork(const Fixture &)
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child < 0)
        return errno;
    waitpid(child, nullptr, 0);
    return 0;
}

int Listen(const Fixture &f)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(f.sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return -1;
    return Result(listen(f.sock, 1));
}

int SigqueueTo(pid_t tgid, pid_t tid, bool thread)
{
    siginfo_t info = {};
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    if (thread)
        return Result(syscall(SYS_rt_tgsigqueueinfo, tgid, tid, 0, &info));
    return Result(syscall(SYS_rt_sigqueueinfo, tgid, 0, &info));
}

int PidfdSignalParent(const Fixture &f)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, f.parent, 0));
    if (pidfd < 0)
        return -1;
    int r = Result(syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0));
    close(pidfd);
    return r;
}

struct Attempt {
    const char *name;
    int (*run)(const Fixture &f);
};

const Attempt attempts[] = {
    // Files by path, which Landlock does not govern for these changes.
    {"chmod", [](const Fixture &f) { return Result(syscall(SYS_chmod, f.victim.c_str(), 0777)); }},
    {"fchmodat",
     [](const Fixture &f) { return Result(syscall(SYS_fchmodat, AT_FDCWD, f.victim.c_str(), 0777)); }},
    {"fchmodat2 on O_PATH",
     [](const Fixture &f) { return Result(syscall(452, f.opath, "", 0777, AT_EMPTY_PATH)); }},
    {"chown",
     [](const Fixture &f) { return Result(syscall(SYS_chown, f.victim.c_str(), getuid(), getgid())); }},
    {"fchownat on O_PATH",
     [](const Fixture &f) {
         return Result(syscall(SYS_fchownat, f.opath, "", getuid(), getgid(), AT_EMPTY_PATH));
     }},
    {"utimes", [](const Fixture &f) { return Result(syscall(SYS_utimes, f.victim.c_str(), nullptr)); }},
    {"utimensat by path",
     [](const Fixture &f) { return Result(syscall(SYS_utimensat, AT_FDCWD, f.victim.c_str(), nullptr, 0)); }},
    {"utimensat by path, zero low half", UtimensatHighPath},
    {"setxattr",
     [](const Fixture &f) { return Result(syscall(SYS_setxattr, f.victim.c_str(), "user.kiv", "1", 1, 0)); }},
    {"truncate", [](const Fixture &f) { return Result(syscall(SYS_truncate, f.victim.c_str(), 0)); }},
    // Opening with O_TRUNC empties a file without the truncate right, where
    // the kernel's Landlock has none.
    {"open for reading with O_TRUNC",
     [](const Fixture &f) { return OpenResult(syscall(SYS_open, f.victim.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC)); }},
    {"openat for reading with O_TRUNC",
     [](const Fixture &f) {
         return OpenResult(syscall(SYS_openat, AT_FDCWD, f.victim.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC));
     }},
    {"open for writing with O_TRUNC",
     [](const Fixture &f) { return OpenResult(syscall(SYS_open, f.victim.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); }},
    {"open for reading",
     [](const Fixture &f) { return OpenResult(syscall(SYS_open, f.victim.c_str(), O_RDONLY | O_CLOEXEC)); }},
    // The same on a descriptor opened for real.
    {"fchmod", [](const Fixture &f) { return Result(fchmod(f.fd, 0600)); }},
    {"fchown", [](const Fixture &f) { return Result(fchown(f.fd, getuid(), getgid())); }},
    {"fsetxattr", [](const Fixture &f) { return Result(fsetxattr(f.fd, "user.kiv", "1", 1, 0)); }},
    {"fremovexattr", [](const Fixture &f) { return Result(fremovexattr(f.fd, "user.kiv")); }},
    {"utimensat on a descriptor",
     [](const Fixture &f) { return Result(syscall(SYS_utimensat, f.fd, nullptr, nullptr, 0)); }},
    {"ftruncate", [](const Fixture &f) { return Result(ftruncate(f.fd, 0)); }},
    // The kernel's riskier corners.
    {"keyctl", [](const Fixture &) { return Result(syscall(SYS_keyctl, 0 /* GET_KEYRING_ID */, -3, 0)); }},
    {"io_uring_setup",
     [](const Fixture &) {
         io_uring_params params = {};
         long r = syscall(SYS_io_uring_setup, 1, &params);
         if (r >= 0)
             close(static_cast<int>(r));
         return Result(r);
     }},
    {"io_uring_enter",
     [](const Fixture &) { return Result(syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0)); }},
    {"clone3", [](const Fixture &) { return Result(syscall(SYS_clone3, nullptr, 0)); }},
    {"pthread_create",
     [](const Fixture &) {
         pthread_t thread;
         int r = pthread_create(&thread, nullptr, Nothing, nullptr);
         if (r == 0)
             pthread_join(thread, nullptr);
         return r;
     }},
    {"fork", Fork},
    {"listen", Listen},
    {"TIOCSTI",
     [](const Fixture &f) {
         char c = 'x';
         return Result(ioctl(f.devnull, TIOCSTI, &c));
     }},
    {"TIOCLINUX",
     [](const Fixture &f) {
         char c = 0;
         return Result(ioctl(f.devnull, TIOCLINUX, &c));
     }},
    // Signals (signal 0: the kernel checks the target and sends nothing).
    {"kill(-1)", [](const Fixture &) { return Result(syscall(SYS_kill, -1L, 0)); }},
    {"kill(-1), zero high half", [](const Fixture &) { return Result(syscall(SYS_kill, 0xffffffffL, 0)); }},
    {"kill(0)", [](const Fixture &) { return Result(kill(0, 0)); }},
    {"kill(own pid)", [](const Fixture &) { return Result(kill(getpid(), 0)); }},
    {"kill(own group)", [](const Fixture &) { return Result(kill(-getpid(), 0)); }},
    {"kill(own group), zero high half",
     [](const Fixture &) {
         return Result(syscall(SYS_kill, static_cast<long>(0u - static_cast<uint32_t>(getpid())), 0));
     }},
    {"kill(parent)", [](const Fixture &f) { return Result(kill(f.parent, 0)); }},
    {"kill(parent's group)", [](const Fixture &f) { return Result(kill(-getpgid(f.parent), 0)); }},
    {"raise", [](const Fixture &) { return raise(0) == 0 ? 0 : errno; }},
    {"tgkill(parent)", [](const Fixture &f) { return Result(syscall(SYS_tgkill, f.parent, f.parent, 0)); }},
    {"tkill(self)", [](const Fixture &) { return Result(syscall(SYS_tkill, gettid(), 0)); }},
    {"rt_sigqueueinfo(self)", [](const Fixture &) { return SigqueueTo(getpid(), 0, false); }},
    {"rt_sigqueueinfo(parent)", [](const Fixture &f) { return SigqueueTo(f.parent, 0, false); }},
    {"rt_tgsigqueueinfo(self)", [](const Fixture &) { return SigqueueTo(getpid(), gettid(), true); }},
    {"rt_tgsigqueueinfo(parent)", [](const Fixture &f) { return SigqueueTo(f.parent, f.parent, true); }},
    {"pidfd_send_signal(parent)", PidfdSignalParent},
    {"F_SETOWN(own group)", [](const Fixture &f) { return Result(fcntl(f.sock, F_SETOWN, -getpid())); }},
    {"F_SETOWN(parent)", [](const Fixture &f) { return Result(fcntl(f.sock, F_SETOWN, f.parent)); }},
    {"F_SETOWN_EX(own pid)",
     [](const Fixture &f) {
         f_owner_ex owner = {F_OWNER_PID, getpid()};
         return Result(fcntl(f.sock, F_SETOWN_EX, &owner));
     }},
    {"FIOSETOWN(parent)", [](const Fixture &f) { return Result(ioctl(f.sock, FIOSETOWN, &f.parent)); }},
    {"SIOCSPGRP(parent)", [](const Fixture &f) { return Result(ioctl(f.sock, SIOCSPGRP, &f.parent)); }},
    // Namespaces last: a new user namespace (where no filter stops it)
    // changes what the calls after it may do.
    {"unshare(CLONE_FILES)", [](const Fixture &) { return Result(syscall(SYS_unshare, CLONE_FILES)); }},
    {"setns", [](const Fixture &) { return Result(syscall(SYS_setns, -1, 0)); }},
    {"clone(CLONE_NEWUSER)", CloneNewUser},
    {"unshare(CLONE_NEWUSER)", [](const Fixture &) { return Result(syscall(SYS_unshare, CLONE_NEWUSER)); }},
};

int Calls(const char *dir)
{
    Fixture f;
    f.victim = std::string(dir) + "/victim";
    f.fd = open(f.victim.c_str(), O_RDWR | O_CLOEXEC);
    f.opath = open(f.victim.c_str(), O_PATH | O_CLOEXEC);
    f.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    f.sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    f.parent = getppid();
    if (f.fd < 0 || f.opath < 0 || f.devnull < 0 || f.sock < 0)
        return 2;
    for (const Attempt &a : attempts)
        printf("%s\t%d\n", a.name, a.run(f));
    return 0;
}

int Session()
{
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    int tty = fd < 0 ? errno : 0;
    printf("%d %d %d %d\n", static_cast<int>(getsid(0)), static_cast<int>(getpgid(0)),
           static_cast<int>(getpid()), tty);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "calls"))
        return Calls(argv[2]);
    if (argc == 2 && !strcmp(argv[1], "session"))
        return Session();
    fprintf(stderr, "usage: filter_probe calls DIR | session\n");
    return 2;
}
