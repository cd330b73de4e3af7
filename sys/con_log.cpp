#include "sys/con_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "sys/q_string.h"

const char *con_logpath = "/tmp/kivlog";

namespace {

// The log lives in a world-writable directory, so another user may have
// planted something at its name. Never follow a symbolic link there and only
// append to a regular file of our own; anything else is skipped silently.
int Con_OpenLog(void)
{
    int fd = open(con_logpath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void Con_Printf(const char *fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    Q_vsnprintfz(text, sizeof(text), fmt, args);
    va_end(args);
    size_t len = strlen(text);

    int fd = Con_OpenLog();
    if (fd >= 0) {
        ssize_t ignored = write(fd, text, len);
        (void)ignored;
        close(fd);
    }
    ssize_t ignored = write(2, text, len);
    (void)ignored;
}
