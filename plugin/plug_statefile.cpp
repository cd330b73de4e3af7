#include "plugin/plug_statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/q_string.h"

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
