#include "plugin/plug_enginefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_durable.h"
#include "plugin/plug_filehash.h"
#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_io.h"

namespace {

// The engine file's stream kind, beside the memory pipe's 1.
constexpr int PLUG_ENGINEFILE_KIND = 2;

struct plugenginefile_t {
    vfsstream_t funcs;
    int fd;
    int dirfd;  // the directory that holds the file, for removing it
    plugfilehash_t *hash;  // reads back and hashes what has been written
    // Length of the whole file, kept bytes included, so that it compares with the full body: 3000
    // kept and 2000 received make 5000.
    int64_t written;
    int64_t kept;  // bytes the file held when it was reopened to be continued
    // Stays set once a write fails: later writes return -1 at once, and finishing reports
    // PLUG_ENGINE_IOFAILED.
    bool writefailed;
    bool verified;
    bool keep;  // unfinished, but kept (with its record) to be resumed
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
    if (!Sys_WriteAll(ef->fd, buffer, static_cast<size_t>(bytestowrite))) {
        Con_Printf("Unable to write %s: %s\n", ef->path, strerror(errno));
        ef->writefailed = true;
        return -1;
    }
    ef->written += bytestowrite;
    Plug_FileHashWritten(ef->hash, ef->written);
    return bytestowrite;
}

// The fetch helper writes the body through a copy of the descriptor, at
// its offset (the file's end, or its start after a restart); what it wrote
// is counted here, so the hash thread follows it as it follows our writes.
int Plug_EngineFileDescriptor(vfsstream_t *file)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    return ef->writefailed ? -1 : ef->fd;
}

void Plug_EngineFileWroteOutside(vfsstream_t *file, int64_t written, int failed)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    if (failed)
        ef->writefailed = true;
    if (ef->kept + written > ef->written) {
        ef->written = ef->kept + written;
        Plug_FileHashWritten(ef->hash, ef->written);
    }
}

int64_t Plug_EngineFileLength(vfsstream_t *file)
{
    return Plug_EngineFileOf(file)->written;
}

int Plug_EngineFileClose(vfsstream_t *file)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    Plug_FileHashClose(ef->hash);  // before the descriptor it reads goes
    if (ef->fd >= 0)
        close(ef->fd);
    if (!ef->verified && !ef->keep)
        unlinkat(ef->dirfd, ef->name, 0);
    close(ef->dirfd);
    free(ef);
    return 1;
}

plugenginefile_t *Plug_NewEngineFile(int dirfd, const char *name, const char *path)
{
    auto *ef = static_cast<plugenginefile_t *>(calloc(1, sizeof(plugenginefile_t)));
    if (!ef)
        return nullptr;
    Q_strncpyz(ef->path, path, sizeof(ef->path));
    Q_strncpyz(ef->name, name, sizeof(ef->name));
    ef->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    ef->fd = -1;
    ef->funcs.WriteBytes = Plug_EngineFileWrite;
    ef->funcs.GetLen = Plug_EngineFileLength;
    ef->funcs.Close = Plug_EngineFileClose;
    ef->funcs.streamkind = PLUG_ENGINEFILE_KIND;
    ef->funcs.Descriptor = Plug_EngineFileDescriptor;
    ef->funcs.WroteOutside = Plug_EngineFileWroteOutside;
    return ef;
}

void Plug_FreeEngineFile(plugenginefile_t *ef)
{
    Plug_FileHashClose(ef->hash);
    if (ef->fd >= 0)
        close(ef->fd);
    if (ef->dirfd >= 0)
        close(ef->dirfd);
    free(ef);
}

}  // namespace

vfsstream_t *Plug_CreateEngineFile(int dirfd, const char *name, const char *path)
{
    plugenginefile_t *ef = Plug_NewEngineFile(dirfd, name, path);
    if (!ef)
        return nullptr;
    if (ef->dirfd >= 0) {
        unlinkat(ef->dirfd, ef->name, 0);
        ef->fd = openat(ef->dirfd, ef->name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (ef->fd >= 0 && !(ef->hash = Plug_FileHashCreate(ef->fd)))
        errno = ENOMEM;
    if (!ef->hash) {
        Con_Printf("Unable to create %s: %s\n", path, strerror(errno));
        Plug_FreeEngineFile(ef);
        return nullptr;
    }
    return &ef->funcs;
}

vfsstream_t *Plug_ReopenEngineFile(int dirfd, const char *name, const char *path, int64_t maxbytes)
{
    plugenginefile_t *ef = Plug_NewEngineFile(dirfd, name, path);
    if (!ef)
        return nullptr;
    if (ef->dirfd >= 0)
        ef->fd = openat(ef->dirfd, ef->name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const char *why = nullptr;
    if (ef->fd < 0)
        why = errno == ENOENT ? nullptr : errno == ELOOP ? "a link" : strerror(errno);
    else if (fstat(ef->fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        why = "not a file of its own";
    else if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0600)
        why = "not ours alone, or not as it was kept";
    else if (st.st_size <= 0 || st.st_size > maxbytes)
        why = "of no usable size";
    else if (lseek(ef->fd, 0, SEEK_END) != st.st_size)
        why = strerror(errno);
    else if (!(ef->hash = Plug_FileHashCreate(ef->fd)))
        why = strerror(ENOMEM);
    if (ef->fd < 0 || why) {
        if (why)
            Con_Printf("Not resuming %s: %s\n", path, why);
        Plug_FreeEngineFile(ef);
        return nullptr;
    }
    ef->kept = ef->written = st.st_size;
    return &ef->funcs;
}

int64_t Plug_EngineFileKept(vfsstream_t *file)
{
    return Plug_EngineFileOf(file)->kept;
}

int Plug_EngineFileWriteFailed(vfsstream_t *file)
{
    return Plug_EngineFileOf(file)->writefailed;
}

void Plug_ContinueEngineFile(vfsstream_t *file)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    Plug_FileHashWritten(ef->hash, ef->kept);
}

int Plug_RestartEngineFile(vfsstream_t *file)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    // The hash drops what it read before the file is emptied, and reads
    // nothing more until the new body's first bytes are written.
    Plug_FileHashRestart(ef->hash);
    ef->written = ef->kept = 0;
    if (ftruncate(ef->fd, 0) != 0 || lseek(ef->fd, 0, SEEK_SET) != 0) {
        Con_Printf("Unable to empty %s: %s\n", ef->path, strerror(errno));
        ef->writefailed = true;
        return 0;
    }
    return 1;
}

int Plug_KeepEngineFile(vfsstream_t *file, const char *recordname, const char *text)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    // The kept bytes are flushed before the record that names them is
    // written (whole or absent, and flushed itself): a record never outlasts
    // a crash that the bytes it counts did not.
    if (fsync(ef->fd) != 0 || !Plug_WriteDurably(ef->dirfd, recordname, text, strlen(text), 0600)) {
        Con_Printf("Unable to keep %s for resuming: %s\n", ef->path, strerror(errno));
        return 0;
    }
    ef->keep = true;
    return 1;
}

int Plug_EngineFileFolder(vfsstream_t *file)
{
    return Plug_EngineFileOf(file)->dirfd;
}

int Plug_FinishEngineFile(vfsstream_t *file, int64_t length, const char *hexdigest, const int *keeprunning,
                          struct stat *verified)
{
    plugenginefile_t *ef = Plug_EngineFileOf(file);
    if (ef->writefailed)
        return PLUG_ENGINE_IOFAILED;
    if (length >= 0 && ef->written != length) {
        Con_Printf("Engine download incomplete: %lld of %lld bytes written\n", static_cast<long long>(ef->written),
                   static_cast<long long>(length));
        return PLUG_ENGINE_SHORT;
    }
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (!Digest_Sha256FromHex(hexdigest, expected)) {
        Con_Printf("Engine download refused: no valid SHA-256 digest is configured\n");
        return PLUG_ENGINE_REFUSED;
    }
    // The digest is of the file as read back from disk, piece by piece behind
    // the writer, to its end as it is now; what runs is what the file holds.
    // Nothing writes the file once a piece has been read: it lives in the
    // state folder, which the engine cannot reach.
    uint8_t digest[SHA256_DIGEST_SIZE];
    int64_t hashed = 0;
    int outcome = Plug_FileHashFinish(ef->hash, keeprunning, digest, &hashed);
    if (outcome == PLUG_FILEHASH_STOPPED)
        return PLUG_ENGINE_IOFAILED;  // stopped: the file is removed, and fetched again next time
    if (outcome == PLUG_FILEHASH_FAILED) {
        Con_Printf("Unable to read back %s: %s\n", ef->path, strerror(errno));
        return PLUG_ENGINE_IOFAILED;
    }
    if (hashed != ef->written) {
        Con_Printf("Engine download refused: the file on disk is not what was received (%lld bytes, %lld written)\n",
                   static_cast<long long>(hashed), static_cast<long long>(ef->written));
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
