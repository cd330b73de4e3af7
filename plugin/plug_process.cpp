// The engine child: created on two pipes, read line by line, and at run end
// closed and reaped.
//
// The child is started from the engine file as it was opened and checked
// (plug_install.cpp), never by its path again, so nothing can be swapped in
// between; it is made with a vfork-style clone that copies nothing of a
// large browser's address space (plug_process_spawn.cpp), in a process group
// of its own, and confined where the kernel allows (plug_process_confine.cpp).
// What the engine sees is what fork and execv would give it: its standard
// input is the command pipe, its standard output the output pipe, and it
// inherits standard error, the environment (when confined, TMPDIR points
// into its own folder) and the signal mask; every other descriptor of
// the host is closed before the program runs. The two messages the child
// would print ("invoking engine", "execv failed: ...") are written to
// standard error by the host instead, at the same moments.
//
// Shutdown policy: the engine is expected to exit when told "quit force" or
// when its input ends. The run ends when the engine's output ends or when
// the engine itself has exited (seen through its pidfd, as a child of its
// own may hold the output open). Once a stop has been asked for, the read
// loop goes on reading (status lines still count) until PLUG_STOP_GRACE
// seconds after the stop (plug_run.cpp arms that deadline); past it the run
// is abandoned and the loop returns. At run end both pipes are closed and
// the child is given what is left of the stop's grace to exit (the whole
// PLUG_STOP_GRACE when its output ended with no stop, none once the run is
// abandoned), then its whole process group gets SIGTERM, PLUG_TERM_GRACE
// seconds more, then SIGKILL. Every wait polls the engine's pidfd and the
// context's wake-up with a timeout from a monotonic deadline. Whatever is
// left of the group once the engine has exited is killed before the engine
// is reaped (while the engine is unreaped its group's number cannot be
// reused), so nothing it started outlives the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_release.h"
#include "plugin/plug_cmdline.h"
#include "plugin/plug_engineline.h"
#include "plugin/plug_install.h"
#include "plugin/plug_process_confine.h"
#include "plugin/plug_process_filter.h"
#include "plugin/plug_process_spawn.h"
#include "plugin/plug_run.h"
#include "plugin/plug_settings.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_environ.h"
#include "sys/sys_io.h"
#include "sys/sys_threads.h"

static_assert(sizeof(pluginctx_t::engineconfinement) == PLUG_CONFINEMENT_SIZE,
              "the context keeps the whole of what a start's confinement does not hold");

namespace {

// Descriptors 0-2 are the engine's standard streams in the child, and
// pipetoengine 0 means "no pipe": every pipe end is kept above them.
int Plug_MakePipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
        return 0;
    }
    ends[0] = Sys_AboveStdio(ends[0]);
    ends[1] = Sys_AboveStdio(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        if (ends[0] >= 0)
            close(ends[0]);
        if (ends[1] >= 0)
            close(ends[1]);
        ends[0] = ends[1] = -1;  // nothing of it is left to close
        return 0;
    }
    return 1;
}

void Plug_WriteStderr(const char *text)
{
    ssize_t unused = write(2, text, strlen(text));
    (void)unused;
}

// 1 when the child has exited (or is not ours to wait for any more); it is
// left unreaped, so its process group's number stays its own.
int Plug_HasExited(int pid)
{
    siginfo_t info;
    info.si_pid = 0;
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid != 0;
}

// poll's timeout for a wait of the given seconds, rounded up so that a wait
// that has time left never spins with a zero timeout.
int Plug_PollTimeout(double seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > 86400)
        return 86400 * 1000;
    return static_cast<int>(ceil(seconds * 1000));
}

// Waits up to the given time for the child to exit; with stopearly, gives up
// at once when a stop abandons the engine. The pidfd says when it exits;
// without one the exit is looked for at growing intervals.
int Plug_WaitForExit(pluginctx_t *ctx, int pid, double seconds, bool stopearly)
{
    double deadline = Sys_DoubleTime() + seconds;
    double pause = 0.001;
    for (;;) {
        if (Plug_HasExited(pid))
            return 1;
        if (stopearly && Sys_AtomicLoad(&ctx->stopping) == PLUG_STOP_ABANDON)
            return 0;
        double left = deadline - Sys_DoubleTime();
        if (left <= 0)
            return 0;
        pollfd fds[2] = {{ctx->enginepidfd > 0 ? ctx->enginepidfd : -1, POLLIN, 0},
                         {stopearly ? ctx->wakefd : -1, POLLIN, 0}};
        double wait = fds[0].fd >= 0 || pause > left ? left : pause;
        Sys_AssertNoLocks("waiting for the engine to exit");
        if (poll(fds, 2, Plug_PollTimeout(wait)) > 0 && fds[1].revents)
            Plug_ClearWake(ctx);
        if (pause < 0.05)
            pause *= 2;
    }
}

// 1 when the opened program is a "#!" script.
int Plug_IsScript(int programfd)
{
    char magic[2];
    return pread(programfd, magic, sizeof(magic), 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

// Reads what the engine left in its output once it has exited, without
// waiting; a child of its own that keeps writing is cut off after a bound.
void Plug_DrainEngineOutput(pluginctx_t *ctx, pluglinebuf_t *lines, int fd)
{
    char chunk[PLUG_LINE_SIZE];
    for (int reads = 0; reads < 64; reads++) {
        pollfd in = {fd, POLLIN, 0};
        if (poll(&in, 1, 0) != 1 || !(in.revents & POLLIN))
            return;
        ssize_t got = read(fd, chunk, sizeof(chunk) - static_cast<size_t>(lines->pending));
        if (got <= 0)
            return;
        Plug_FeedEngineOutput(ctx, lines, chunk, static_cast<int>(got));
    }
}

// What one engine start holds between its steps, from the command line to
// the filter; Plug_CloseEngineStart lets go of it. A descriptor of -1 is
// not open.
typedef struct {
    char *argv[PLUG_MAX_ARGS + 1];
    int argc;
    int tochild[2], fromchild[2];
    int programfd, dirfd;
    int script;
    int prepared;  // confine holds a prepared confinement
    plugconfine_t confine;
    int allowed;  // the engine may start as confined
    char **envp;
    char **confinedenv;  // ours to free, or null
    plugfilter_t filter;
} plugenginestart_t;

int Plug_MakeEnginePipes(plugenginestart_t *start)
{
    if (!Plug_MakePipe(start->tochild) || !Plug_MakePipe(start->fromchild)) {
        Con_Printf("Unable to create the engine pipes: %s\n", strerror(errno));
        return 0;
    }
    // Commands from the browser's thread must never wait on an engine that
    // does not read: a command that meets a full pipe is dropped.
    fcntl(start->tochild[1], F_SETFL, fcntl(start->tochild[1], F_GETFL) | O_NONBLOCK);
    return 1;
}

// The program as opened now, checked by what was opened; from here on no
// path is looked at again.
int Plug_OpenEngineStart(plugenginestart_t *start)
{
    start->programfd = Plug_OpenEngineProgram(start->argv[0], &start->dirfd);
    if (start->programfd < 0)
        return 0;
    start->script = Plug_IsScript(start->programfd);
    return 1;
}

// The ruleset, the engine's environment and the filter; start->allowed says
// whether the engine may start.
void Plug_PrepareEngineStart(plugenginestart_t *start)
{
    char dirpath[PLUG_COMMAND_SIZE];
    Q_strncpyz(dirpath, start->argv[0], sizeof(dirpath));
    *(strrchr(dirpath, '/') + 1) = 0;
    plugconfine_t *confine = &start->confine;
    start->allowed = Plug_PrepareConfinement(confine, start->programfd, start->dirfd, dirpath, start->script);
    start->prepared = 1;
    start->envp = Sys_Environ();
    if (confine->filtered || confine->tmpdir[0]) {
        start->confinedenv = Plug_ConfinedEnvironment(confine, Sys_Environ());
        if (start->confinedenv)
            start->envp = start->confinedenv;
        else
            start->allowed = 0;
    }
    // The filter stands in for what the ruleset cannot hold: without one,
    // for everything a Landlock of any version would.
    if (confine->filtered)
        Plug_MakeEngineFilter(&start->filter, confine->rulesetfd >= 0 ? confine->abi : 0);
}

// The engine spawned as pid: its pidfd and how it is confined, under the
// context lock.
void Plug_NoteEngine(pluginctx_t *ctx, int pid, const plugconfine_t *confine)
{
    ctx->enginepid = pid;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ctx->enginepidfd = pidfd >= 0 ? Sys_AboveStdio(pidfd) : 0;
    if (ctx->enginepidfd < 0)
        ctx->enginepidfd = 0;
    bool whole = confine->rulesetfd >= 0 && confine->filtered && !confine->lacking[0];
    Sys_AtomicStore(&ctx->engineconfined, whole ? 1u : 0u);
    Q_strncpyz(ctx->engineconfinement, confine->lacking, sizeof(ctx->engineconfinement));
}

// The spawn, with the context lock held: 1 when the run has an engine to
// wait for (or one that exited without a word), 0 when none was made.
int Plug_SpawnEngineLocked(pluginctx_t *ctx, plugenginestart_t *start)
{
    ctx->pipefromengine = start->fromchild[0];
    Sys_AtomicStore(&ctx->pipetoengine, start->tochild[1]);
    Plug_SendWindow(ctx);    // waits in the pipe as the engine's first line
    Plug_SendSettings(ctx);  // then what the page set before the engine ran

    plugconfine_t *confine = &start->confine;
    plugspawn_t spawn = {start->argv,      start->envp,   start->tochild[0], start->fromchild[1],
                         start->programfd, start->script, confine->rulesetfd,
                         confine->filtered ? &start->filter : nullptr};
    Plug_WriteStderr("invoking engine\n");
    int pid = -1;
    int execerror = 0;
    int err = Plug_Spawn(&spawn, &pid, &execerror);
    if (err == 0 && pid > 0) {
        Plug_NoteEngine(ctx, pid, confine);
        return 1;
    }
    if (err == 0) {
        // The program could not be executed: as with fork and execv, the run
        // sees an engine that exited without a word.
        char message[PLUG_COMMAND_SIZE + 32];
        snprintf(message, sizeof(message), "execv failed: %s\n", start->argv[0]);
        Plug_WriteStderr(message);
        ctx->enginepid = 0;
        return 1;
    }
    Con_Printf("Unable to create the engine process: %s\n", strerror(err));
    ctx->enginepid = -1;
    ctx->pipefromengine = 0;
    Sys_AtomicStore(&ctx->pipetoengine, 0);
    return 0;
}

void Plug_CloseFd(int fd)
{
    if (fd >= 0)
        close(fd);
}

// Lets go of what the start holds. The child's ends belong to the child
// now, and the argument texts were copied into it; the host's ends stay
// with the context when the run has an engine.
void Plug_CloseEngineStart(plugenginestart_t *start, int kept)
{
    if (start->prepared)
        Plug_ReleaseConfinement(&start->confine);
    free(start->confinedenv);
    Plug_CloseFd(start->programfd);
    Plug_CloseFd(start->dirfd);
    Plug_CloseFd(start->tochild[0]);
    Plug_CloseFd(start->fromchild[1]);
    if (!kept) {
        Plug_CloseFd(start->fromchild[0]);
        Plug_CloseFd(start->tochild[1]);
    }
    Plug_FreeCommandline(start->argv, start->argc);
}

}  // namespace

int Plug_CreatePluginProcess(pluginctx_t *ctx)
{
    plugenginestart_t start;
    start.argc = Plug_GenCommandline(ctx, start.argv, PLUG_MAX_ARGS);
    if (!start.argc)
        return 0;
    start.argv[start.argc] = nullptr;
    start.tochild[0] = start.tochild[1] = start.fromchild[0] = start.fromchild[1] = -1;
    start.programfd = start.dirfd = -1;
    start.prepared = start.allowed = 0;
    start.confinedenv = nullptr;
    if (!Plug_MakeEnginePipes(&start) || !Plug_OpenEngineStart(&start)) {
        Plug_CloseEngineStart(&start, 0);
        return 0;
    }
    Plug_PrepareEngineStart(&start);

    // A stop is asked for under the context lock before its "quit force" is
    // sent; testing for it under the same lock means either no engine starts
    // or the engine finds "quit force" behind its first line.
    int created = 0;
    if (!start.allowed) {
        // Nothing to wait for: the run ends with this text.
        Plug_SetStatus(ctx, "The engine cannot be confined on this system; it was not started.");
        Sys_AtomicStore(&ctx->running, 0);
        created = 1;
    }
    Plug_LockPlugin(ctx, 1);
    if (start.allowed && !Plug_StopAsked(ctx))
        created = Plug_SpawnEngineLocked(ctx, &start);
    Plug_LockPlugin(ctx, 0);

    Plug_CloseEngineStart(&start, created && start.allowed);
    return created;
}

void Plug_ReadEngineOutput(pluginctx_t *ctx, int *downloading)
{
    pluglinebuf_t lines;
    lines.pending = 0;
    char chunk[PLUG_LINE_SIZE];
    int fd = ctx->pipefromengine;
    if (fd <= 0)
        return;  // no engine was started (one that may not run unconfined): nothing to read
    Plug_ReleaseNoticeUpdate(ctx);  // one made ready while the engine was being created
    for (;;) {
        // No deadline until a stop is asked; then the engine's grace.
        double left = -1;
        if (Plug_StopGrace(ctx, &left) && left <= 0) {
            Plug_AbandonRun(ctx);
            return;
        }
        pollfd fds[3] = {{fd, POLLIN, 0}, {ctx->wakefd, POLLIN, 0}, {ctx->enginepidfd, POLLIN, 0}};
        if (ctx->enginepidfd <= 0)
            fds[2].fd = -1;  // poll skips negative descriptors
        Sys_AssertNoLocks("waiting for the engine's output");
        int ready = poll(fds, 3, left < 0 ? -1 : Plug_PollTimeout(left));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            perror("hello moo\n");
            Plug_SetStatus(ctx, "pipe error");
            return;
        }
        if (fds[1].revents) {
            Plug_ClearWake(ctx);  // a stop: the loop's top arms its grace or ends the run
            Plug_ReleaseNoticeUpdate(ctx);  // or an engine update made ready
        }
        if (!fds[0].revents && fds[2].revents) {
            // The engine is gone while something of its own holds its
            // output open: the run ends all the same.
            Plug_DrainEngineOutput(ctx, &lines, fd);
            Con_Printf("Engine exited; its output was still held open\n");
            Plug_SetStatus(ctx, "");
            return;
        }
        if (!fds[0].revents)
            continue;
        ssize_t got = read(fd, chunk, sizeof(chunk) - static_cast<size_t>(lines.pending));
        if (got == 0) {
            Con_Printf("eof on pipe\n");
            Plug_SetStatus(ctx, "");
            return;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            perror("hello moo\n");
            Plug_SetStatus(ctx, "pipe error");
            return;
        }
        if (downloading && *downloading) {
            Plug_CountEngineWaiter(-1);  // the engine has started: its install may flush now
            *downloading = 0;
        }
        Plug_FeedEngineOutput(ctx, &lines, chunk, static_cast<int>(got));
    }
}

void Plug_EndEngineProcess(pluginctx_t *ctx)
{
    // Closed under the context lock, so that no command is written to the
    // number once it is closed (Plug_ExecuteCommand holds the same lock).
    // Only this thread sets the pipe, so it may look without the lock; a run
    // that made no engine must not take it: that run has cleared running,
    // and a start by script waits for this thread with the lock held.
    if (int tofd = Sys_AtomicLoad(&ctx->pipetoengine)) {
        Plug_LockPlugin(ctx, 1);
        Sys_AtomicStore(&ctx->pipetoengine, 0);
        close(tofd);
        Plug_LockPlugin(ctx, 0);
    }
    if (ctx->pipefromengine) {
        close(ctx->pipefromengine);
        ctx->pipefromengine = 0;
    }

    Sys_AtomicStore(&ctx->engineconfined, 0u);
    int pid = ctx->enginepid;
    if (pid > 0) {
        Plug_ReapEngine(ctx, pid);  // waits on the pidfd, closed after it
        Plug_LockPlugin(ctx, 1);
        ctx->enginepid = 0;
        ctx->engineconfinement[0] = 0;
        Plug_LockPlugin(ctx, 0);
    }
    if (ctx->enginepidfd > 0) {
        close(ctx->enginepidfd);
        ctx->enginepidfd = 0;
    }
}

void Plug_ReapEngine(pluginctx_t *ctx, int pid)
{
    // A stopped engine has only what is left of its stop's grace.
    double grace = plug_stopgrace;
    double left;
    if (Plug_StopGrace(ctx, &left))
        grace = left;
    if (!Plug_WaitForExit(ctx, pid, grace, true)) {
        Con_Printf("Engine did not quit; terminating it\n");
        kill(-pid, SIGTERM);
        if (!Plug_WaitForExit(ctx, pid, plug_termgrace, false))
            kill(-pid, SIGKILL);
    }
    // The engine has exited or is being killed and is not yet reaped, so the
    // group is still its own: nothing the engine started stays behind.
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}
