// The fetch helper's system-call filter: only what name lookups, sockets,
// TLS, decoding and its threads need is allowed; everything else answers
// EPERM. The helper parses what strangers send, so unlike the engine's
// filter (which refuses a list and allows the rest, for engines we do not
// write) this one is an allow-list:
//   - memory, threads and time: mmap and its kin, brk, futex, clone only
//     for a thread (CLONE_THREAD set, no new namespace: so no fork, and with
//     execve absent no program can be started), clone3 answers ENOSYS so
//     that the C library falls back to clone, whose flags the filter reads;
//   - descriptors already open, and sockets: read, write and their vector
//     and positioned forms, poll, close, fcntl, socket for IPv4, IPv6 and
//     the kernel's netlink (the resolver's address check) only, so no UNIX
//     socket can be made (no X display, no session bus, no agent, however
//     Landlock governs them), connect, send and receive calls, socket
//     options; no listen, and accept is absent;
//   - files: openat for reading only (no write mode, O_CREAT, O_TRUNC,
//     O_APPEND or O_TMPFILE; Landlock then limits what may be read), fstat
//     and newfstatat, lseek; memfd_create and ftruncate for the decoded
//     picture's memory file; no path is ever written, renamed or removed;
//   - a thread's name (prctl PR_SET_NAME only), getrandom, uname, the ids.
// Calls through another architecture's entry (32-bit or x32) are refused,
// as the numbers below mean nothing there. Signals to any process (kill,
// tgkill, tkill) are refused: a failed abort ends the helper by a fault.
#include "fetch/fetch_filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>

namespace {

// clang-format off
const uint16_t fetch_allowed[] = {
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_close, SYS_lseek,
    SYS_fstat, SYS_newfstatat, SYS_statx, SYS_poll, SYS_ppoll, SYS_select, SYS_pselect6,
    SYS_mmap, SYS_munmap, SYS_mprotect, SYS_mremap, SYS_madvise, SYS_brk, SYS_mincore,
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack,
    SYS_futex, SYS_set_robust_list, SYS_get_robust_list, 334 /* rseq */, SYS_set_tid_address,
    SYS_exit, SYS_exit_group, SYS_gettid, SYS_getpid, SYS_getppid,
    SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getrandom, SYS_uname,
    SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_time, SYS_clock_nanosleep, SYS_nanosleep,
    SYS_sched_yield, SYS_sched_getaffinity, SYS_restart_syscall, SYS_getrlimit,
    SYS_connect, SYS_sendto, SYS_recvfrom, SYS_sendmsg, SYS_recvmsg, SYS_sendmmsg, SYS_recvmmsg,
    SYS_bind, SYS_getsockname, SYS_getpeername, SYS_setsockopt, SYS_getsockopt, SYS_shutdown,
    SYS_fcntl, SYS_memfd_create, SYS_ftruncate, SYS_pause, SYS_dup, SYS_pipe2, SYS_eventfd2,
};
// clang-format on

constexpr uint32_t fetch_newnamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                         CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | 0x80 /* CLONE_NEWTIME */;
constexpr uint32_t fetch_openrefused = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

constexpr unsigned int fetch_maxcode = 256;

struct program_t {
    sock_filter code[fetch_maxcode];
    unsigned int len = 0;
    void Add(sock_filter ins) { code[len++] = ins; }
};

constexpr uint32_t ArgLow(int arg)
{
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * arg);
}

}  // namespace

int Fetch_InstallFilter(void)
{
    static_assert(std::size(fetch_allowed) + 40 < fetch_maxcode, "the program fits, every jump within 8 bits");
    program_t p;
    const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    const sock_filter refuse = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    const sock_filter nosys = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    p.Add(refuse);
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // x32's numbers carry this bit.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    p.Add(refuse);
    for (uint16_t nr : fetch_allowed) {
        p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        p.Add(allow);
    }
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    p.Add(nosys);
    // clone: a thread only, without a new namespace.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 5));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, fetch_newnamespaces & ~0xffu, 2, 0));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    p.Add(allow);
    p.Add(refuse);
    // openat: for reading only.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(2)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, fetch_openrefused, 1, 0));
    p.Add(allow);
    p.Add(refuse);
    // socket: IPv4, IPv6 and netlink.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 6));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1));
    p.Add(allow);
    p.Add(refuse);
    // prctl: a thread's name only.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 4));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_NAME, 0, 1));
    p.Add(allow);
    p.Add(refuse);
    // ioctl: how many bytes wait on a socket (the resolver asks), nothing else.
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4));
    p.Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ArgLow(1)));
    p.Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FIONREAD, 0, 1));
    p.Add(allow);
    p.Add(refuse);
    p.Add(refuse);
    sock_fprog prog = {static_cast<unsigned short>(p.len), p.code};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}
