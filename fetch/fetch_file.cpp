#include "fetch/fetch_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/fetch_faults.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"
#include "sys/sys_io.h"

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
    if (!Sys_WriteAll(ff->fd, buffer, static_cast<size_t>(bytestowrite))) {
        Con_Printf("kivfetch: unable to write the file: %s\n", strerror(errno));
        Sys_AtomicStore(&ff->count->failed, 1);
        return -1;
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
