// The engine child is made with clone(CLONE_VM | CLONE_VFORK), as
// posix_spawn does inside: nothing of a large browser's address space is
// copied, and the browser's thread waits only until the program runs. Unlike
// posix_spawn, a small function of ours runs in the child first, which is
// where the child leaves the browser's session and enters its confinement.
//
// The child shares the parent's memory and its thread's TLS, so it makes
// only raw system calls, by the instruction itself (async-signal-safe, no
// errno, no allocation, no locks, no sanitizer hooks), and reports a failure
// through the shared argument block.
// Every signal is blocked around the clone; the child resets handled signals
// to their default before it restores the mask, so no handler of the browser
// ever runs on the child's borrowed stack.
#include "plugin/plug_process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace {

// Enough for the child function's few frames; the guard below the stack
// turns an overflow into a fault instead of a write into the heap.
constexpr size_t plug_childstack = 64 * 1024;
constexpr size_t plug_childguard = 4096;

struct spawnblock_t {
    const plugspawn_t *req;
    sigset_t oldmask;
    int error;  // written by the child when it fails
};

// The kernel's own sigaction record (the C library's differs).
struct kernelsigaction_t {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

#define PLUG_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// A system call made with the instruction itself: the C library's wrappers
// set errno and may be intercepted by a sanitizer, which must not run on the
// child's borrowed thread. Returns the kernel's result (-errno on failure).
PLUG_NO_SANITIZE long Plug_Raw(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
}

PLUG_NO_SANITIZE void Plug_ChildFail(spawnblock_t *block, long result)
{
    block->error = result < 0 ? static_cast<int>(-result) : EINVAL;
    Plug_Raw(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Closes every descriptor above 2 but keep (which may be -1).
PLUG_NO_SANITIZE void Plug_ChildCloseFrom3(int keep)
{
    unsigned int first = 3;
    if (keep >= 3) {
        if (keep > 3 && Plug_Raw(SYS_close_range, 3, keep - 1, 0) != 0) {
            for (int fd = 3; fd < keep; fd++)
                Plug_Raw(SYS_close, fd);
        }
        first = static_cast<unsigned int>(keep) + 1;
    }
    if (Plug_Raw(SYS_close_range, first, ~0U, 0) != 0) {
        for (unsigned int fd = first; fd < 4096; fd++)
            Plug_Raw(SYS_close, fd);
    }
}

PLUG_NO_SANITIZE int Plug_SpawnChild(void *arg)
{
    auto *block = static_cast<spawnblock_t *>(arg);
    const plugspawn_t *req = block->req;
    long r;

    for (long sig = 1; sig < 65; sig++) {
        kernelsigaction_t old;
        if (Plug_Raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0)
            continue;
        if (old.handler == SIG_IGN || old.handler == SIG_DFL)
            continue;
        kernelsigaction_t dfl = {SIG_DFL, 0, nullptr, 0};
        Plug_Raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }

    // A session of its own: the engine leaves the browser's controlling
    // terminal, and leads a process group numbered by its pid, so that a
    // stop (kill(-pid, ...)) reaches whatever the engine starts. The child
    // of the clone never leads a group, so setsid cannot refuse it.
    if ((r = Plug_Raw(SYS_setsid)) < 0)
        Plug_ChildFail(block, r);
    if ((r = Plug_Raw(SYS_dup2, req->stdinfd, 0)) < 0 || (r = Plug_Raw(SYS_dup2, req->stdoutfd, 1)) < 0)
        Plug_ChildFail(block, r);

    if (req->rulesetfd >= 0 || req->filter) {
        // Needed for an unprivileged Landlock domain and seccomp filter, and
        // it keeps a set-uid program from lifting either.
        if ((r = Plug_Raw(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) != 0)
            Plug_ChildFail(block, r);
    }
    if (req->rulesetfd >= 0 && (r = Plug_Raw(SYS_landlock_restrict_self, req->rulesetfd, 0)) != 0)
        Plug_ChildFail(block, r);
    if (req->filter) {
        // The filter names the engine's own pid, which only now is known.
        sock_fprog prog;
        Plug_FinishEngineFilter(req->filter, static_cast<int>(Plug_Raw(SYS_getpid)), &prog);
        if ((r = Plug_Raw(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(&prog))) != 0)
            Plug_ChildFail(block, r);
    }

    Plug_ChildCloseFrom3(req->programfd);
    if (req->keepprogramfd && (r = Plug_Raw(SYS_fcntl, req->programfd, F_SETFD, 0)) != 0)
        Plug_ChildFail(block, r);

    Plug_Raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&block->oldmask), 0, 8);
    static const char empty[] = "";
    r = Plug_Raw(SYS_execveat, req->programfd, reinterpret_cast<long>(empty), reinterpret_cast<long>(req->argv),
                 reinterpret_cast<long>(req->envp), AT_EMPTY_PATH);
    Plug_ChildFail(block, r);
    return 127;
}

// clone(CLONE_VM | CLONE_VFORK) made directly: the C library's wrapper may
// be taken over by a sanitizer that treats every clone as a fork. The child
// starts on the given stack, calls fn(arg) and exits with its result; the
// parent gets the child's pid (or -errno) once the child has executed its
// program or exited.
PLUG_NO_SANITIZE long Plug_CloneVfork(int (*fn)(void *), void *stacktop, void *arg)
{
    void **sp = static_cast<void **>(stacktop);
    *--sp = arg;
    *--sp = reinterpret_cast<void *>(fn);
    long ret;
    register long r10 __asm__("r10") = 0;
    register long r8 __asm__("r8") = 0;
    __asm__ volatile("syscall\n\t"
                     "test %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xor %%ebp, %%ebp\n\t"
                     "pop %%rax\n\t"
                     "pop %%rdi\n\t"
                     "call *%%rax\n\t"
                     "mov %%eax, %%edi\n\t"
                     "mov $231, %%eax\n\t"  // exit_group
                     "syscall\n\t"
                     "hlt\n\t"
                     "1:\n\t"
                     : "=a"(ret)
                     : "a"(static_cast<long>(SYS_clone)), "D"(static_cast<long>(CLONE_VM | CLONE_VFORK | SIGCHLD)),
                       "S"(sp), "d"(0L), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
}

}  // namespace

int Plug_Spawn(const plugspawn_t *req, int *pid, int *execerror)
{
    *pid = -1;
    *execerror = 0;
    size_t size = plug_childstack + plug_childguard;
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return ENOMEM;
    mprotect(stack, plug_childguard, PROT_NONE);

    spawnblock_t block;
    block.req = req;
    block.error = 0;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &block.oldmask);
    long child = Plug_CloneVfork(Plug_SpawnChild, static_cast<char *>(stack) + size, &block);
    pthread_sigmask(SIG_SETMASK, &block.oldmask, nullptr);
    munmap(stack, size);

    if (child < 0)
        return static_cast<int>(-child);
    if (block.error) {
        // The child is gone already (it ran no program): collect it here.
        while (waitpid(static_cast<pid_t>(child), nullptr, 0) < 0 && errno == EINTR) {
        }
        *execerror = block.error;
        return 0;
    }
    *pid = static_cast<int>(child);
    return 0;
}
