#include "fetch/fetch_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/fetch_faults.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"

namespace {

struct fetchfile_t {
    vfsstream_t funcs;
    int fd;
    fetchcount_t *count;
    void (*onwrite)(void *arg);
    void *arg;
};

fetchfile_t *FetchFile_Of(vfsstream_t *file)
{
    return reinterpret_cast<fetchfile_t *>(file);
}

int FetchFile_Write(vfsstream_t *file, const void *buffer, int bytestowrite)
{
    fetchfile_t *ff = FetchFile_Of(file);
    if (Sys_AtomicLoad(&ff->count->failed) || bytestowrite < 0)
        return -1;
    const char *bytes = static_cast<const char *>(buffer);
    for (int off = 0; off < bytestowrite;) {
        ssize_t put = write(ff->fd, bytes + off, static_cast<size_t>(bytestowrite - off));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            Con_Printf("kivfetch: unable to write the file: %s\n", put < 0 ? strerror(errno) : "nothing written");
            Sys_AtomicStore(&ff->count->failed, 1);
            return -1;
        }
        off += static_cast<int>(put);
    }
    int64_t total = Sys_AtomicLoad(&ff->count->written) + bytestowrite;
    Sys_AtomicStore(&ff->count->written, total);
    Fetch_FaultAfterWrite(total);
    if (ff->onwrite)
        ff->onwrite(ff->arg);
    return bytestowrite;
}

int64_t FetchFile_Length(vfsstream_t *file)
{
    return Sys_AtomicLoad(&FetchFile_Of(file)->count->written);
}

int FetchFile_Close(vfsstream_t *file)
{
    fetchfile_t *ff = FetchFile_Of(file);
    close(ff->fd);
    free(ff);
    return 1;
}

}  // namespace

vfsstream_t *FetchFile_Open(int fd, fetchcount_t *count, void (*onwrite)(void *arg), void *arg)
{
    auto *ff = static_cast<fetchfile_t *>(calloc(1, sizeof(fetchfile_t)));
    if (!ff) {
        close(fd);
        return nullptr;
    }
    ff->fd = fd;
    ff->count = count;
    ff->onwrite = onwrite;
    ff->arg = arg;
    ff->funcs.WriteBytes = FetchFile_Write;
    ff->funcs.GetLen = FetchFile_Length;
    ff->funcs.Close = FetchFile_Close;
    ff->funcs.streamkind = 3;
    return &ff->funcs;
}
