// The fetch helper's process: found beside the plug-in, started confined
// and kept while the plug-in is loaded.
//
// The helper is made with the engine's spawn (plugin/plug_process_spawn.cpp:
// its own session, every descriptor but its control socket closed) from the
// program opened once, with an environment of what it needs: the trust
// store's variables, the resolver's, and the sanitizers' in their builds.
// It confines itself before it reads a request (fetch/fetch_confine.cpp) and
// says so in its hello, which the start waits for, bounded.
//
// State is guarded by fetchcond's own lock, a leaf: under it only the
// fields below are read and written. The process is started, waited for and
// killed with no lock held; a start under way is waited for on the
// condition. Only a broken helper is killed; one that has not yet died is
// reaped by a later start or shutdown, never waited for.
//
// Each helper is held by a pidfd opened as it starts and signalled through
// it, so a browser that reaps every child (waitpid(-1) in its SIGCHLD
// handler) and lets the pid be reused never gets a stranger killed. A killed
// helper not yet gone is kept by its pid alone, so that no descriptor stays
// open for it; a kernel without pidfds uses the pid throughout.
#include "http/fetch_helper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/fetch_client.h"
#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_spawn.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

const char *fetch_program;
const char *fetch_extraargs[4];

namespace {

// How long a start waits for the helper's hello.
constexpr int FETCH_HELLO_WAIT_MS = 3000;
// Helpers killed but not yet reaped, kept to be reaped later.
constexpr int FETCH_MAX_UNREAPED = 8;
// The slice of every wait, so that a closed download's worker ends soon.
constexpr int FETCH_SLICE_MS = 100;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// A helper process: its pid (0 for none) and its pidfd (-1 without one).
struct fetchproc_t {
    int pid;
    int pidfd;
};

struct helperstate_t {
    int pid;               // 0: none runs
    int pidfd;             // the running helper's pidfd, -1 without one
    int ctl;
    unsigned int generation;
    bool starting;
    fetchhello_t hello;
    unsigned int starts;
    fetchproc_t unreaped[FETCH_MAX_UNREAPED];
};

helperstate_t fetch_state = {0, -1, -1, 0, false, {}, 0, {}};

condvar_t *Fetch_Cond(void)
{
    static condvar_t *cond = Sys_CreateConditional(SYS_LOCK_FETCH);
    return cond;
}

// The environment the helper keeps: the trust store's and the resolver's
// variables, and the sanitizers' (a test build's fault switches begin with
// KIVFETCH_).
const char *const fetch_environment[] = {
    "SSL_CERT_FILE=", "SSL_CERT_DIR=", "LOCALDOMAIN=", "RES_OPTIONS=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=",
    "TSAN_OPTIONS=", "LSAN_OPTIONS=", "KIVFETCH_",
};

bool Fetch_Keeps(const char *entry)
{
    for (const char *prefix : fetch_environment) {
        if (!strncmp(entry, prefix, strlen(prefix)))
            return true;
    }
    return false;
}

// Whether the helper has ended and is reaped now (or was reaped by someone
// else): waitid and waitpid with WNOHANG never wait. Its pidfd is closed
// once it is.
bool Fetch_TryReap(fetchproc_t *proc)
{
    bool reaped;
    if (proc->pidfd >= 0) {
        siginfo_t info = {};
        int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(proc->pidfd), &info, WEXITED | WNOHANG);
        reaped = (r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD);
    } else {
        reaped = waitpid(proc->pid, nullptr, WNOHANG) != 0;
    }
    if (reaped) {
        if (proc->pidfd >= 0)
            close(proc->pidfd);
        *proc = {0, -1};
    }
    return reaped;
}

// Reaps the helpers killed earlier that have ended. Called under the lock.
void Fetch_ReapLocked(void)
{
    for (fetchproc_t &proc : fetch_state.unreaped) {
        if (proc.pid > 0)
            Fetch_TryReap(&proc);
    }
}

void Fetch_KeepUnreapedLocked(fetchproc_t proc)
{
    for (fetchproc_t &slot : fetch_state.unreaped) {
        if (!slot.pid) {
            slot = proc;
            return;
        }
    }
    // No room: it is left to the browser's reaping.
}

// Kills a helper and reaps it if it has already gone; otherwise it is kept
// to be reaped later.
void Fetch_End(fetchproc_t proc, int ctl)
{
    if (ctl >= 0)
        close(ctl);
    if (proc.pid <= 0)
        return;
    if (proc.pidfd >= 0)
        syscall(SYS_pidfd_send_signal, proc.pidfd, SIGKILL, nullptr, 0);
    else
        kill(proc.pid, SIGKILL);
    bool reaped = Fetch_TryReap(&proc);
    if (!reaped && proc.pidfd >= 0) {
        close(proc.pidfd);
        proc.pidfd = -1;
    }
    condvar_t *cond = Fetch_Cond();
    Sys_LockConditional(cond);
    if (!reaped)
        Fetch_KeepUnreapedLocked(proc);
    Fetch_ReapLocked();
    Sys_UnlockConditional(cond);
}

// Waits for the helper's hello on its control socket, in slices, so that a
// download closed meanwhile ends the wait.
bool Fetch_ReadHello(int ctl, fetchhello_t *hello, const int *keeprunning)
{
    pollfd pfd = {ctl, POLLIN, 0};
    int ready = 0;
    for (int waited = 0; !ready && waited < FETCH_HELLO_WAIT_MS; waited += FETCH_SLICE_MS) {
        if (!Sys_AtomicLoad(keeprunning))
            return false;
        ready = poll(&pfd, 1, FETCH_SLICE_MS);
        if (ready < 0 && errno != EINTR)
            return false;
        ready = ready > 0;
    }
    if (!ready)
        return false;
    fetchhello_t got;
    int fd;
    long len = Fetch_Recv(ctl, &got, sizeof(got), &fd);
    if (fd >= 0)
        close(fd);
    if (len != sizeof(got) || fd >= 0 || got.kind != FETCH_HELLO || got.version != FETCH_PROTO_VERSION ||
        !memchr(got.lacking, 0, sizeof(got.lacking)) || got.abi < 0 || (got.filtered != 0 && got.filtered != 1))
        return false;
    *hello = got;
    return true;
}

// Starts a helper: its process and control socket, or 0 (logged).
bool Fetch_Start(fetchproc_t *proc, int *ctl, fetchhello_t *hello, const fetchstart_t *how)
{
    char path[1024];
    if (!Fetch_ProgramPath(path, sizeof(path))) {
        Con_Printf("Fetch helper: its path cannot be found\n");
        return false;
    }
    int programfd = open(path, O_PATH | O_CLOEXEC);
    if (programfd < 0) {
        Con_Printf("Fetch helper %s: %s\n", path, strerror(errno));
        return false;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        Con_Printf("Fetch helper: no socket pair: %s\n", strerror(errno));
        close(programfd);
        return false;
    }
    size_t count = 0;
    for (const char *e = how->environment; e && *e; e += strlen(e) + 1)
        count++;
    auto **envp = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    size_t n = 0;
    for (const char *e = how->environment; envp && e && *e; e += strlen(e) + 1)
        envp[n++] = const_cast<char *>(e);
    const char *mode = how->mode == PLUG_CONFINE_REQUIRE ? "require" : "auto";
    const char *argv[8] = {"kivfetch", mode};
    int argc = 2;
    for (const char *extra : fetch_extraargs) {
        if (extra)
            argv[argc++] = extra;
    }
    argv[argc] = nullptr;
    plugspawn_t req = {const_cast<char *const *>(argv), envp, sv[1], sv[1], programfd, 0, -1, nullptr};
    int child = -1, execerror = 0;
    int err = envp ? Plug_Spawn(&req, &child, &execerror) : ENOMEM;
    free(envp);
    close(programfd);
    close(sv[1]);
    if (err || child < 0) {
        Con_Printf("Fetch helper %s could not be started: %s\n", path, strerror(err ? err : execerror));
        close(sv[0]);
        return false;
    }
    // Opened at once after the spawn: the pid could name another process
    // only if the child died and a browser reaped it in this moment, the
    // window the engine's pidfd has too.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0 && pidfd < 3) {
        int above = fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
        close(pidfd);
        pidfd = above;
    }
    fetchproc_t started = {child, pidfd};
    if (!Fetch_ReadHello(sv[0], hello, how->keeprunning)) {
        Con_Printf("Fetch helper %s did not start\n", path);
        Fetch_End(started, sv[0]);
        return false;
    }
    const char *filter = hello->filtered ? "system-call filter" : "no system-call filter";
    if (!strcmp(hello->lacking, "off"))
        Con_Printf("Fetch helper runs unconfined: its test build was told so\n");
    else if (hello->abi && !hello->lacking[0])
        Con_Printf("Fetch helper runs confined (Landlock ABI %d, %s)\n", hello->abi, filter);
    else if (hello->abi)
        Con_Printf("Fetch helper runs confined (Landlock ABI %d, %s); not held on this kernel: %s\n", hello->abi,
                   filter, hello->lacking);
    else
        Con_Printf("Fetch helper runs partly confined (%s, no Landlock); not held on this kernel: %s\n", filter,
                   hello->lacking);
    *proc = started;
    *ctl = sv[0];
    return true;
}

}  // namespace

char *Fetch_TakeEnvironment(char *const *envp)
{
    size_t size = 1;
    for (size_t i = 0; envp && envp[i]; i++) {
        if (Fetch_Keeps(envp[i]))
            size += strlen(envp[i]) + 1;
    }
    auto *block = static_cast<char *>(malloc(size));
    if (!block)
        return nullptr;
    char *at = block;
    for (size_t i = 0; envp && envp[i]; i++) {
        if (Fetch_Keeps(envp[i])) {
            size_t len = strlen(envp[i]) + 1;
            memcpy(at, envp[i], len);
            at += len;
        }
    }
    *at = 0;
    return block;
}

int Fetch_ProgramPath(char *path, int size)
{
    if (fetch_program) {
        Q_strncpyz(path, fetch_program, size);
        return path[0] != 0;
    }
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&Fetch_ProgramPath), &info) || !info.dli_fname)
        return 0;
    const char *slash = strrchr(info.dli_fname, '/');
    if (!slash)
        return 0;
    int dirlen = static_cast<int>(slash - info.dli_fname) + 1;
    if (dirlen + static_cast<int>(sizeof("kivfetch")) > size)
        return 0;
    memcpy(path, info.dli_fname, static_cast<size_t>(dirlen));
    memcpy(path + dirlen, "kivfetch", sizeof("kivfetch"));
    return 1;
}

int Fetch_Acquire(fetchlink_t *link, const fetchstart_t *how)
{
    const int *keeprunning = how->keeprunning;
    condvar_t *cond = Fetch_Cond();
    if (!cond)
        return 0;
    Sys_LockConditional(cond);
    while (fetch_state.starting) {
        if (!Sys_AtomicLoad(keeprunning)) {
            Sys_UnlockConditional(cond);
            return 0;
        }
        Sys_ConditionTimedWait(cond, FETCH_SLICE_MS / 1000.0);
    }
    if (fetch_state.pid) {
        link->ctl = fcntl(fetch_state.ctl, F_DUPFD_CLOEXEC, 3);
        link->generation = fetch_state.generation;
        link->hello = fetch_state.hello;
        Sys_UnlockConditional(cond);
        return link->ctl >= 0;
    }
    fetch_state.starting = true;
    Fetch_ReapLocked();
    Sys_UnlockConditional(cond);

    fetchproc_t proc = {0, -1};
    int ctl = -1;
    fetchhello_t hello;
    bool started = Fetch_Start(&proc, &ctl, &hello, how);

    Sys_LockConditional(cond);
    fetch_state.starting = false;
    if (started) {
        fetch_state.pid = proc.pid;
        fetch_state.pidfd = proc.pidfd;
        fetch_state.ctl = ctl;
        fetch_state.generation++;
        fetch_state.hello = hello;
        fetch_state.starts++;
        link->ctl = fcntl(ctl, F_DUPFD_CLOEXEC, 3);
        link->generation = fetch_state.generation;
        link->hello = hello;
    }
    Sys_ConditionBroadcast(cond);
    Sys_UnlockConditional(cond);
    return started && link->ctl >= 0;
}

void Fetch_Broken(unsigned int generation, const char *why)
{
    condvar_t *cond = Fetch_Cond();
    if (!cond)
        return;
    Sys_LockConditional(cond);
    fetchproc_t proc = {0, -1};
    int ctl = -1;
    if (fetch_state.pid && fetch_state.generation == generation) {
        proc = {fetch_state.pid, fetch_state.pidfd};
        ctl = fetch_state.ctl;
        fetch_state.pid = 0;
        fetch_state.pidfd = -1;
        fetch_state.ctl = -1;
    }
    Sys_UnlockConditional(cond);
    if (!proc.pid)
        return;
    Con_Printf("Fetch helper %d %s; it is ended and the next download starts another\n", proc.pid, why);
    Fetch_End(proc, ctl);
}

void Fetch_Shutdown(void)
{
    condvar_t *cond = Fetch_Cond();
    if (!cond)
        return;
    Sys_LockConditional(cond);
    fetchproc_t proc = {fetch_state.pid, fetch_state.pidfd};
    int ctl = fetch_state.ctl;
    fetch_state.pid = 0;
    fetch_state.pidfd = -1;
    fetch_state.ctl = -1;
    Sys_UnlockConditional(cond);
    if (proc.pid)
        Fetch_End(proc, ctl);
}

int Fetch_HelperPid(void)
{
    condvar_t *cond = Fetch_Cond();
    Sys_LockConditional(cond);
    int pid = fetch_state.pid;
    Sys_UnlockConditional(cond);
    return pid;
}

unsigned int Fetch_HelperStarts(void)
{
    condvar_t *cond = Fetch_Cond();
    Sys_LockConditional(cond);
    unsigned int starts = fetch_state.starts;
    Sys_UnlockConditional(cond);
    return starts;
}
