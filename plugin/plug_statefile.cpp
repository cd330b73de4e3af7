#include "plugin/plug_statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/q_string.h"

int Plug_WriteStateFile(int statefd, const char *name, const char *text, size_t len)
{
    char tmp[256];
    if (Q_snprintfz(tmp, sizeof(tmp), "%s.new", name) >= static_cast<int>(sizeof(tmp)) - 1)
        return 0;
    unlinkat(statefd, tmp, 0);
    int fd = openat(statefd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    bool ok = true;
    for (size_t at = 0; ok && at < len;) {
        ssize_t put = write(fd, text + at, len - at);
        if (put < 0 && errno == EINTR)
            continue;
        ok = put > 0;
        if (ok)
            at += static_cast<size_t>(put);
    }
    if (close(fd) != 0)
        ok = false;
    if (ok && renameat(statefd, tmp, statefd, name) == 0)
        return 1;
    unlinkat(statefd, tmp, 0);
    return 0;
}

long Plug_ReadStateFile(int statefd, const char *name, char *buf, size_t size)
{
    int fd = openat(statefd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    long got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 &&
        st.st_size >= 0 && static_cast<size_t>(st.st_size) < size) {
        ssize_t n = read(fd, buf, size - 1);
        if (n == st.st_size)
            got = static_cast<long>(n);
    }
    close(fd);
    if (got >= 0)
        buf[got] = 0;
    return got;
}
