// The one way the plug-in replaces a state file (the engine's seal, the
// resume record, and whatever else lives in the state folder): the data is
// written and flushed under a temporary name before the rename makes it the
// file, and the folder is flushed after. A file's metadata reaching the disk
// before its blocks (as a rename may, without the flush) would leave a name
// that holds nothing, or garbage, after a power loss; a seal in that state
// could vouch for an engine whose blocks never reached the disk.
#include "plugin/plug_durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "plugin/plug_crashpoint.h"
#include "sys/q_string.h"
#include "sys/sys_io.h"

int Plug_SyncFolder(int dirfd)
{
    return fsync(dirfd) == 0;
}

int Plug_WriteDurably(int dirfd, const char *name, const void *bytes, size_t len, mode_t mode)
{
    char temp[300];
    Q_snprintfz(temp, sizeof(temp), "%s.new", name);
    unlinkat(dirfd, temp, 0);
    int fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return 0;
    bool ok = Sys_WriteAll(fd, bytes, len) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    Plug_CrashPoint("durable-written");
    if (ok && renameat(dirfd, temp, dirfd, name) != 0)
        ok = false;
    if (!ok) {
        int err = errno;
        unlinkat(dirfd, temp, 0);
        errno = err;
        return 0;
    }
    Plug_CrashPoint("durable-renamed");
    return Plug_SyncFolder(dirfd);
}
