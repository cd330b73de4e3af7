#include "sys/sys_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

ssize_t Sys_WriteNoSigpipe(int fd, const void *data, size_t len)
{
    sigset_t pipeset, oldset;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);

    // A SIGPIPE that was already pending for this thread is not ours to eat.
    sigset_t pending;
    sigpending(&pending);
    bool waspending = sigismember(&pending, SIGPIPE) == 1;

    pthread_sigmask(SIG_BLOCK, &pipeset, &oldset);
    ssize_t result = write(fd, data, len);
    int saved = errno;
    // The signal from a failed write is pending on this thread; it must be taken before the old
    // mask returns, or unblocking would deliver it.
    if (result < 0 && saved == EPIPE && !waspending) {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipeset, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldset, nullptr);
    errno = saved;
    return result;
}

int Sys_WriteAll(int fd, const void *data, size_t len)
{
    const char *bytes = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t put = write(fd, bytes, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            return 0;
        }
        bytes += put;
        len -= static_cast<size_t>(put);
    }
    return 1;
}

int Sys_AboveStdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // Closed even when the copy failed, so the caller owns only the result.
    close(fd);
    return moved;
}
