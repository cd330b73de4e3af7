#include "plugin/plug_enginefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

namespace {

// The engine file's stream kind, beside the memory pipe's 1.
constexpr int PLUG_ENGINEFILE_KIND = 2;

struct plugenginefile_t {
    vfsstream_t funcs;
    int fd;
    int dirfd;  // the directory that holds the file, for removing it
    sha256ctx_t sha;
    int64_t written;
    bool writefailed;
    bool verified;
    char path[1024];  // for messages
    char name[256];
};

plugenginefile_t *Plug_EngineFileOf(vfsstream_t *file)
{
    return reinterpret_cast<plugenginefile_t *>(file);
}

// Takes all count bytes or fails: a short write is a full disk, and the
// download ends on it.
int Plug_EngineFileWrite(vfsstream_t *file, const void *buffer, int bytestowrite)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    if (ef->writefailed || bytestowrite < 0)
        return -1;
    const char *bytes = static_cast<const char *>(buffer);
    for (int off = 0; off < bytestowrite;) {
        ssize_t put = write(ef->fd, bytes + off, static_cast<size_t>(bytestowrite - off));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            Con_Printf("Unable to write %s: %s\n", ef->path, put < 0 ? strerror(errno) : "nothing written");
            ef->writefailed = true;
            return -1;
        }
        off += static_cast<int>(put);
    }
    Digest_Sha256Update(&ef->sha, buffer, static_cast<size_t>(bytestowrite));
    ef->written += bytestowrite;
    return bytestowrite;
}

int64_t Plug_EngineFileLength(vfsstream_t *file)
{
    return Plug_EngineFileOf(file)->written;
}

int Plug_EngineFileClose(vfsstream_t *file)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    if (ef->fd >= 0)
        close(ef->fd);
    if (!ef->verified)
        unlinkat(ef->dirfd, ef->name, 0);
    close(ef->dirfd);
    free(ef);
    return 1;
}

}  // namespace

vfsstream_t *Plug_CreateEngineFile(int dirfd, const char *name, const char *path)
{
    auto *ef = static_cast<plugenginefile_t *>(calloc(1, sizeof(plugenginefile_t)));
    if (!ef)
        return nullptr;
    Q_strncpyz(ef->path, path, sizeof(ef->path));
    Q_strncpyz(ef->name, name, sizeof(ef->name));
    ef->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    ef->fd = -1;
    if (ef->dirfd >= 0) {
        unlinkat(ef->dirfd, ef->name, 0);
        ef->fd = openat(ef->dirfd, ef->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (ef->fd < 0) {
        Con_Printf("Unable to create %s: %s\n", path, strerror(errno));
        if (ef->dirfd >= 0)
            close(ef->dirfd);
        free(ef);
        return nullptr;
    }
    Digest_Sha256Init(&ef->sha);
    ef->funcs.WriteBytes = Plug_EngineFileWrite;
    ef->funcs.GetLen = Plug_EngineFileLength;
    ef->funcs.Close = Plug_EngineFileClose;
    ef->funcs.streamkind = PLUG_ENGINEFILE_KIND;
    return &ef->funcs;
}

int Plug_FinishEngineFile(vfsstream_t *file, int64_t length, const char *hexdigest, struct stat *verified)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    if (ef->writefailed)
        return PLUG_ENGINE_IOFAILED;
    if (length >= 0 && ef->written != length) {
        Con_Printf("Engine download incomplete: %lld of %lld bytes written\n", static_cast<long long>(ef->written),
                   static_cast<long long>(length));
        return PLUG_ENGINE_SHORT;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint8_t expected[SHA256_DIGEST_SIZE];
    Digest_Sha256Final(&ef->sha, digest);
    if (!Digest_Sha256FromHex(hexdigest, expected)) {
        Con_Printf("Engine download refused: no valid SHA-256 digest is configured\n");
        return PLUG_ENGINE_REFUSED;
    }
    if (memcmp(digest, expected, sizeof(digest)) != 0) {
        Con_Printf("Engine download refused: its SHA-256 digest does not match\n");
        return PLUG_ENGINE_REFUSED;
    }
    // The mode is changed, and the file closed, before anyone may promote it:
    // promotion takes only a file of mode 0500.
    int fd = ef->fd;
    ef->fd = -1;
    bool ok = fchmod(fd, 0500) == 0 && fstat(fd, verified) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        Con_Printf("Unable to finish %s: %s\n", ef->path, strerror(errno));
        return PLUG_ENGINE_IOFAILED;
    }
    ef->verified = true;
    return PLUG_ENGINE_VERIFIED;
}
