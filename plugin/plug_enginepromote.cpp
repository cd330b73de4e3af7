// Promotion of a verified engine download.
//
// The pending engine is verified on the download's worker, in the state
// folder where it was written and which the engine cannot reach: read back
// from disk and hashed behind the writer by its hash thread, compared, given
// mode 0500 and stat'ed (plug_enginefile.cpp). Nothing changes it there
// afterwards, so its promotion hashes nothing: the worker opens it again,
// keeps the descriptor when its device, inode, size, modification and
// change times and mode are those verified, and a start executes that very
// descriptor until the engine is installed and sealed. The first start so
// waits for no flush.
//
// The install follows on the same worker, in the order that makes the seal
// mean "this content is on disk": the file is flushed, the old seal
// removed, the file renamed into the engine folder, the engine folder
// flushed, and only then the seal written (durably, plug_durable.cpp), from
// an fstat of the descriptor taken after the move (a rename changes the
// change time). The seal so describes the very inode that was verified,
// never whatever the engine folder's name leads to by then; a crash at any
// step leaves the old engine or an unsealed new one, which the next start
// hashes.
//
// Across mounts (EXDEV) no rename can work: an unnamed file (O_TMPFILE) in
// the engine folder, which no one can open while it is filled, is filled
// from the kept descriptor, read back and hashed, flushed and given mode
// 0500, linked in under a temporary name of its own (removed again when
// anything after fails), renamed over the installed engine, the folder
// flushed and the pending file removed. A verified pending file this process
// did not note (a browser that died before installing it) is moved into
// place unsealed on one mount, and removed across mounts, to be fetched
// again.
//
// What stays open: between the move into the engine folder and the fstat
// that the seal is made from, an engine running at that moment could change
// the file and put its size, modification time and mode back; only the
// change time would tell, and the move itself changes it too.
#include "plugin/plug_enginepromote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_crashpoint.h"
#include "plugin/plug_durable.h"
#include "plugin/plug_enginedirs.h"
#include "plugin/plug_enginenames.h"
#include "plugin/plug_engineseal.h"
#include "plugin/plug_filehash.h"
#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_io.h"
#include "sys/sys_threads.h"

namespace {

// The pending engine this process has verified and not yet installed, under
// plug_freshlock (a leaf: held only to read or replace the record, or to
// duplicate its descriptor; a descriptor replaced is closed after). fd is
// the verified file itself, opened read-only: what a start executes until
// the install has sealed the engine in place.
struct plugfresh_t {
    bool set;
    bool claimed;  // an install of it is under way
    struct stat pending;
    int fd;
};

sys_mutex_t plug_freshlock = SYS_MUTEX_INITIALIZER(SYS_LOCK_FRESH);
plugfresh_t plug_fresh = {false, false, {}, -1};

constexpr size_t PLUG_COPY_PIECE = 1 << 20;
// Temporary names tried for linking a copy in before giving up.
constexpr int PLUG_LINK_ATTEMPTS = 16;

bool Plug_SameTimes(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file as it was described when verified: nothing of it has changed.
bool Plug_SameVerified(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
           Plug_SameTimes(a.st_mtim, b.st_mtim) && Plug_SameTimes(a.st_ctim, b.st_ctim);
}

// The file after its move: all but the change time (which a move sets) and
// the link count (which linking an unnamed copy sets) as before it.
bool Plug_UnchangedByMove(const struct stat &before, const struct stat &after)
{
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
           before.st_mode == after.st_mode && before.st_uid == after.st_uid &&
           Plug_SameTimes(before.st_mtim, after.st_mtim);
}

void Plug_StatePath(char *path, int size, const char *name)
{
    Plug_GetStateDirectory(path, size);
    int len = static_cast<int>(strlen(path));
    Q_strncpyz(path + len, name, size - len);
}

// Fills fd with the size bytes of src, read from offset 0.
bool Plug_CopyBytes(int src, int fd, int64_t size, const int *keeprunning)
{
    auto *piece = static_cast<char *>(malloc(PLUG_COPY_PIECE));
    if (!piece)
        return false;
    int64_t at = 0;
    while (at < size && Sys_AtomicLoad(keeprunning)) {
        size_t want = static_cast<uint64_t>(size - at) < PLUG_COPY_PIECE ? static_cast<size_t>(size - at)
                                                                         : PLUG_COPY_PIECE;
        ssize_t got = pread(src, piece, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !Sys_WriteAll(fd, piece, static_cast<size_t>(got)))
            break;
        at += got;
    }
    free(piece);
    return at == size;
}

// The copy of the verified pending engine src (st) in the engine folder's
// mount: an unnamed file, filled, read back and hashed, flushed and made 0500.
// Returns its descriptor, described in *copied, or -1 with the reason logged.
int Plug_CopyAcross(int src, int enginedirfd, const struct stat &st, const char *hexdigest, const int *keeprunning,
                    struct stat *copied)
{
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (!Digest_Sha256FromHex(hexdigest, expected))
        return -1;
    int fd = openat(enginedirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const char *why = nullptr;
    errno = 0;
    if (fd < 0)
        why = strerror(errno);
    else if (!Plug_CopyBytes(src, fd, st.st_size, keeprunning))
        why = !Sys_AtomicLoad(keeprunning) ? "stopped" : errno ? strerror(errno) : "the file is shorter than verified";
    else if (!Plug_DescriptorHasDigest(fd, st.st_size, expected, keeprunning))
        why = "the copy is not what was verified";
    else if (fsync(fd) != 0 || fchmod(fd, 0500) != 0 || fstat(fd, copied) != 0)
        why = strerror(errno);
    if (!why)
        return fd;
    if (fd >= 0)
        close(fd);
    Con_Printf("Unable to copy the engine download to the engine directory: %s\n", why);
    return -1;
}

// Links the unnamed copy into the engine folder under a name no one else has
// taken; name receives it.
bool Plug_LinkCopy(int copyfd, int enginedirfd, char *name, int size)
{
    static unsigned int serial;  // one install at a time, on the download's worker
    char proc[64];
    Q_snprintfz(proc, sizeof(proc), "/proc/self/fd/%d", copyfd);
    for (int attempt = 0; attempt < PLUG_LINK_ATTEMPTS; attempt++) {
        Q_snprintfz(name, size, "%s.new-%ld-%u", plug_installedname, static_cast<long>(getpid()), serial++);
        int linked = linkat(AT_FDCWD, proc, enginedirfd, name, AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST)
            linked = linkat(copyfd, "", enginedirfd, name, AT_EMPTY_PATH);  // without /proc, where allowed
        if (linked == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Moves the verified engine fd (st) into place as the installed engine: on
// one mount by renaming the pending file, across mounts by a flushed copy
// linked in under a name of its own and renamed over it. The data is on
// disk before the rename, and the engine folder is flushed after it. On
// success *placed is the descriptor now at the installed name (fd, or the
// copy's, which the caller closes) and *before what it was before the move.
// Returns the error, 0 when installed.
int Plug_MoveIntoPlace(int statefd, int enginedirfd, int fd, const struct stat &st, const char *hexdigest,
                       const int *keeprunning, int *placed, struct stat *before)
{
    *placed = -1;
    if (fsync(fd) != 0)
        return errno;
    Plug_CrashPoint("engine-flushed");
    // The seal of the engine replaced goes first: a crash from here on leaves
    // an engine that is hashed again at the next start, never one vouched
    // for by a seal of another.
    Plug_DropSeal(statefd);
    if (renameat(statefd, plug_pendingname, enginedirfd, plug_installedname) == 0) {
        Plug_CrashPoint("engine-renamed");
        *placed = fd;
        *before = st;
        return Plug_SyncFolder(enginedirfd) ? 0 : errno;
    }
    if (errno != EXDEV)
        return errno;
    int copyfd = Plug_CopyAcross(fd, enginedirfd, st, hexdigest, keeprunning, before);
    if (copyfd < 0)
        return EXDEV;
    char name[256];
    int err = 0;
    if (!Plug_LinkCopy(copyfd, enginedirfd, name, sizeof(name))) {
        err = errno ? errno : EEXIST;
    } else if (renameat(enginedirfd, name, enginedirfd, plug_installedname) != 0) {
        err = errno;
        unlinkat(enginedirfd, name, 0);
    }
    if (err) {
        close(copyfd);
        return err;
    }
    Plug_CrashPoint("engine-renamed");
    if (!Plug_SyncFolder(enginedirfd)) {
        err = errno;
        close(copyfd);
        return err;
    }
    unlinkat(statefd, plug_pendingname, 0);
    *placed = copyfd;
    return 0;
}

// A pending file that is not a finished download: a download that broke
// off, kept with its record to be resumed, is never promoted and is left for
// the next download to continue or replace; anything else is removed.
void Plug_SettleUnfinished(int statefd, const struct stat *st)
{
    struct stat record;
    if (st && S_ISREG(st->st_mode) && fstatat(statefd, plug_resumename, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(record.st_mode))
        return;
    char path[1024];
    Plug_StatePath(path, sizeof(path), plug_pendingname);
    Con_Printf("Removing unfinished engine download %s\n", path);
    unlinkat(statefd, plug_pendingname, 0);
}

// The record's descriptor when an install of it may begin (claimed then),
// else -1.
int Plug_ClaimFresh(struct stat *st)
{
    Sys_LockMutex(&plug_freshlock);
    int fd = -1;
    if (plug_fresh.set && !plug_fresh.claimed) {
        plug_fresh.claimed = true;
        fd = plug_fresh.fd;
        *st = plug_fresh.pending;
    }
    Sys_UnlockMutex(&plug_freshlock);
    return fd;
}

void Plug_DropFresh(void)
{
    Sys_LockMutex(&plug_freshlock);
    int fd = plug_fresh.fd;
    plug_fresh = {false, false, {}, -1};
    Sys_UnlockMutex(&plug_freshlock);
    if (fd >= 0)
        close(fd);
}

void Plug_LogRefetch(int err)
{
    char path[1024];
    Plug_StatePath(path, sizeof(path), plug_pendingname);
    if (err == EXDEV)
        Con_Printf("Removing the engine download %s: the engine directory is on another file system, and no copy "
                   "was made there; it is fetched again\n",
                   path);
    else
        Con_Printf("Unable to install the engine download %s: %s; it is fetched again\n", path, strerror(err));
}

}  // namespace

bool Plug_NoteFreshEngine(int statefd, const struct stat &st)
{
    int fd = openat(statefd, plug_pendingname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0 || !Plug_SameVerified(now, st)) {
        Con_Printf("Unable to keep the engine download: it is not the file verified\n");
        if (fd >= 0)
            close(fd);
        return false;
    }
    Sys_LockMutex(&plug_freshlock);
    int old = plug_fresh.fd;
    plug_fresh = {true, false, st, fd};
    Sys_UnlockMutex(&plug_freshlock);
    if (old >= 0)
        close(old);
    Plug_CrashPoint("engine-verified");
    return true;
}

int Plug_FreshEngineProgram(void)
{
    Sys_LockMutex(&plug_freshlock);
    int fd = plug_fresh.set ? fcntl(plug_fresh.fd, F_DUPFD_CLOEXEC, 0) : -1;
    Sys_UnlockMutex(&plug_freshlock);
    return fd;
}

void Plug_InstallFreshEngine(const char *hexdigest, const int *keeprunning)
{
    struct stat st;
    int fd = Plug_ClaimFresh(&st);
    if (fd < 0)
        return;
    int missing;
    int enginedirfd = Plug_OpenEngineDirectory(0, &missing);
    int statefd = enginedirfd >= 0 ? Plug_OpenStateDirectory(enginedirfd, 0, &missing) : -1;
    int placed = -1;
    struct stat before;
    int err = statefd < 0 ? ENOENT
                          : Plug_MoveIntoPlace(statefd, enginedirfd, fd, st, hexdigest, keeprunning, &placed, &before);
    struct stat now;
    // Sealed last, from the descriptor now in place: the seal describes the
    // very inode verified, and vouches only for what is on disk.
    if (!err) {
        Plug_CrashPoint("engine-folder-synced");
        if (fstat(placed, &now) == 0 && Plug_UnchangedByMove(before, now))
            Plug_SealEngine(statefd, now, hexdigest);
        Plug_CrashPoint("engine-sealed");
    } else {
        Plug_LogRefetch(err);
        if (statefd >= 0)
            unlinkat(statefd, plug_pendingname, 0);
    }
    if (placed >= 0 && placed != fd)
        close(placed);
    Plug_DropFresh();
    if (statefd >= 0)
        close(statefd);
    if (enginedirfd >= 0)
        close(enginedirfd);
}

void Plug_ForgetFreshEngine(void)
{
    Plug_DropFresh();
}

void Plug_PromotePending(int statefd, int enginedirfd, const char *)
{
    Sys_LockMutex(&plug_freshlock);
    bool installing = plug_fresh.set;
    Sys_UnlockMutex(&plug_freshlock);
    if (installing)
        return;  // the download's worker installs it
    int fd = openat(statefd, plug_pendingname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if ((errno == ELOOP || errno == EACCES) && Plug_StateDirectoryApart(statefd, enginedirfd))
            Plug_SettleUnfinished(statefd, nullptr);  // a link, or a file we may not read
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !Plug_StateDirectoryApart(statefd, enginedirfd)) {
        close(fd);
        return;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0500 || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        Plug_SettleUnfinished(statefd, &st);
        return;
    }
    // Verified by a browser that died before installing it: moved into place
    // on one mount, unsealed (the next start hashes it), and fetched again
    // across mounts, where the copy would have to be verified anew.
    int err = EXDEV;
    if (Plug_SameMount(statefd, enginedirfd)) {
        err = 0;
        if (fsync(fd) != 0)
            err = errno;
        Plug_DropSeal(statefd);
        if (!err && renameat(statefd, plug_pendingname, enginedirfd, plug_installedname) != 0)
            err = errno;
        if (!err)
            Plug_SyncFolder(enginedirfd);
    }
    close(fd);
    if (!err)
        return;
    Plug_LogRefetch(err);
    unlinkat(statefd, plug_pendingname, 0);
}
