#include "sys/con_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/q_string.h"
#include "sys/sys_threads.h"

const char *con_logpath = "/tmp/kivlog";
double (*con_clock)(void) = Sys_DoubleTime;

namespace {

// A page can make us log at will (over-long commands, engine lines it
// provokes), so messages pass a token bucket: a burst of CON_LOG_BURST, then
// CON_LOG_RATE a second. What is dropped is counted and reported in one line
// once messages pass again. The numbers leave every real diagnosis intact
// and cap what a page can add to the log at about 12 KiB a second.
#define CON_LOG_BURST 1000.0
#define CON_LOG_RATE 50.0

// Guards the bucket, and orders the test of standard error with the write
// after it, so two of our threads never both find room for one line.
sys_mutex_t con_lock = SYS_MUTEX_INITIALIZER(SYS_LOCK_LOG);
double con_tokens = CON_LOG_BURST;
double con_lastrefill = -1.0;
unsigned int con_dropped;

// 1 when a message may be logged now; sets *dropped to the count dropped
// before it (and zeroes the count) when there is one to report.
int Con_TakeToken(unsigned int *dropped)
{
    double now = con_clock();
    if (con_lastrefill >= 0 && now > con_lastrefill) {
        con_tokens += (now - con_lastrefill) * CON_LOG_RATE;
        if (con_tokens > CON_LOG_BURST)
            con_tokens = CON_LOG_BURST;
    }
    con_lastrefill = now;
    *dropped = 0;
    if (con_tokens < 1.0) {
        con_dropped++;
        return 0;
    }
    con_tokens -= 1.0;
    *dropped = con_dropped;
    con_dropped = 0;
    return 1;
}

// The log lives in a world-writable directory, so another user may have
// planted something at its name. Never follow a symbolic link there and only
// append to a regular file of our own with no other name: a hard link would
// let text reach whatever file it shares (where fs.protected_hardlinks is
// off, another user can make one to a file of ours). Anything else is
// skipped silently.
int Con_OpenLog(void)
{
    int fd = open(con_logpath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// Standard error is the browser's and may be a pipe that nobody reads: a
// line is written only when the descriptor has room for it now, in one write
// of at most PIPE_BUF bytes (which a pipe takes whole or not at all), and
// dropped otherwise. The descriptor's own flags are the browser's to keep.
void Con_WriteStderr(const char *text, size_t len)
{
    if (len > PIPE_BUF)
        len = PIPE_BUF;
    pollfd out = {2, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&out, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(out.revents & POLLOUT))
        return;
    ssize_t ignored = write(2, text, len);
    (void)ignored;
}

void Con_Emit(const char *text, size_t len)
{
    int fd = Con_OpenLog();
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, len);
        (void)ignored;
        close(fd);
    }
    Con_WriteStderr(text, len);
}

}  // namespace

void Con_Printf(const char *fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    Q_vsnprintfz(text, sizeof(text), fmt, args);
    va_end(args);

    Sys_LockMutex(&con_lock);
    unsigned int dropped;
    if (Con_TakeToken(&dropped)) {
        if (dropped) {
            char note[64];
            snprintf(note, sizeof(note), "%u log messages dropped\n", dropped);
            Con_Emit(note, strlen(note));
        }
        Con_Emit(text, strlen(text));
    }
    Sys_UnlockMutex(&con_lock);
}

void Con_ResetRateLimit(void)
{
    Sys_LockMutex(&con_lock);
    con_tokens = CON_LOG_BURST;
    con_lastrefill = -1.0;
    con_dropped = 0;
    Sys_UnlockMutex(&con_lock);
}
