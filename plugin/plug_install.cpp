// The engine on disk: "curtestgl" (installed) and "pendingtestgl.tmp" (a
// finished download not yet promoted) in the home directory's "/.kiv/".
//
// Downloaded code is never run unchecked. The engine download writes its
// body straight into the pending engine, a file created with mode 0600, and
// hashes it as it arrives (plug_enginefile.cpp); only a body of the
// announced length whose SHA-256 equals the configured digest is given mode
// 0500, and anything else is removed again. With no valid digest configured
// every download is refused. Promotion takes only a pending engine with mode
// 0500, so a copy cut short (by a full disk, or a browser that died while
// writing it) is removed and never becomes the engine.
#include "plugin/plug_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/download.h"
#include "http/net_resolve.h"
#include "http/vfs_stream.h"
#include "kiv_config.h"
#include "plugin/plug_enginefile.h"
#include "plugin/plug_engineresume.h"
#include "plugin/plug_engineseal.h"
#include "plugin/plug_run.h"
#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_mem.h"
#include "sys/sys_threads.h"

const char *plug_engineurl = KIV_ENGINE_URL;
const char *plug_enginesha256 = KIV_ENGINE_SHA256;

namespace {

const char plug_installedname[] = "curtestgl";
const char plug_pendingname[] = "pendingtestgl.tmp";
// How long NP_Shutdown lets name lookups of closed downloads finish before
// it pins the library instead: well below a repaint.
constexpr double PLUG_SHUTDOWN_LOOKUP_WAIT = 0.05;
// Beside the installed engine: what it was last found to be (plug_engineseal.cpp).
const char plug_sealname[] = "curtestgl.seal";
// Beside the pending engine while it holds the first part of a download that
// broke off: what is needed to ask for the rest (plug_engineresume.cpp).
const char plug_resumename[] = "pendingtestgl.resume";

// The engine directory with a file name appended, cut at 1023 characters.
void Plug_EnginePath(char *path, int size, const char *name)
{
    Update_GetHomeDirectory(path, size);
    int len = static_cast<int>(strlen(path));
    Q_strncpyz(path + len, name, size - len);
}

// Creates the directories along a path, for our user only (the engine
// directory holds a program we run); errors show in what follows.
void Plug_MakeDirectories(char *path)
{
    for (char *c = path + 1; *c; c++) {
        if (*c != '/' && *c != '\\')
            continue;
        *c = 0;
        mkdir(path, 0700);
        *c = '/';
    }
}

// Whatever may be written by another user could hold that user's program:
// the engine directory and the installed engine must be ours and writable by
// nobody else. Returns null when the file is safe, else why it is not.
const char *Plug_Untrusted(const struct stat &st)
{
    if (st.st_uid != geteuid())
        return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by others";
    return nullptr;
}

// The engine directory is opened, and judged by what was opened, never by a
// path that another user could swap between a check and its use: whoever may
// write to the folder that holds ".kiv" (a group-writable home) could put a
// link or a directory of theirs there at any moment. A link at ".kiv" is
// followed only when it is ours (the user's own choice); either way the
// directory reached must be ours and writable by nobody else. Without HOME
// there is no engine directory at all: the working directory of a browser
// is no place to install or run a program from.

// Splits an engine file's path into its directory's parent and the
// directory's own name ("/h/.kiv/curtestgl" gives "/h" and ".kiv").
bool Plug_SplitEngineDirectory(const char *enginefile, char *parent, size_t parentsize, const char **leaf)
{
    Q_strncpyz(parent, enginefile, static_cast<int>(parentsize));
    char *slash = strrchr(parent, '/');
    if (!slash)
        return false;
    *slash = 0;  // drops the file name
    while (slash > parent && slash[-1] == '/')
        *--slash = 0;
    slash = strrchr(parent, '/');
    if (!slash || !slash[1])
        return false;
    *slash = 0;
    *leaf = slash + 1;
    if (!parent[0])
        Q_strncpyz(parent, "/", static_cast<int>(parentsize));
    return true;
}

bool Plug_HomeIsSet(void)
{
    const char *home = getenv("HOME");
    return home && home[0];
}

// Opens the directory that holds an engine file; -1 when it is missing
// (*missing set) or refused (logged).
int Plug_OpenEngineDirectory(const char *enginefile, int *missing)
{
    *missing = 0;
    if (!Plug_HomeIsSet()) {
        Con_Printf("HOME is not set: no engine is installed or run\n");
        return -1;
    }
    char parent[1024];
    const char *leaf = nullptr;
    if (!Plug_SplitEngineDirectory(enginefile, parent, sizeof(parent), &leaf))
        return -1;
    int parentfd = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parentfd < 0) {
        *missing = errno == ENOENT;
        return -1;
    }
    struct stat st;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    const char *why = nullptr;
    if (fstatat(parentfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *missing = errno == ENOENT;
        close(parentfd);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != geteuid())
            why = "a link owned by another user";
        flags &= ~O_NOFOLLOW;  // our own link: where it leads is judged below
    }
    int fd = -1;
    if (!why) {
        fd = openat(parentfd, leaf, flags);
        if (fd < 0 && errno == ENOENT)
            *missing = 1;
        else if (fd < 0)
            why = errno == ENOTDIR || errno == ELOOP ? "not a directory" : strerror(errno);
        else if (fstat(fd, &st) != 0)
            why = strerror(errno);
        else
            why = S_ISDIR(st.st_mode) ? Plug_Untrusted(st) : "not a directory";
    }
    close(parentfd);
    if (!why)
        return fd;
    if (fd >= 0)
        close(fd);
    Con_Printf("Engine directory %s/%s is not safe (%s); not using it\n", parent, leaf, why);
    return -1;
}

// 1 when the engine directory (the path up to its last '/') is safe to run
// and install from, or does not exist yet; logs why it is not.
int Plug_EngineDirectoryTrusted(const char *enginefile)
{
    int missing;
    int fd = Plug_OpenEngineDirectory(enginefile, &missing);
    if (fd < 0)
        return missing;
    close(fd);
    return 1;
}

// The pending engine this process has just verified, under enginecond's
// lock: a promotion of that very file seals the installed engine at once, so
// the first start after an install does not hash it again.
struct {
    bool set;
    dev_t dev;
    ino_t ino;
    off_t size;
} enginefresh;

void Plug_NoteFreshEngine(const struct stat &st)
{
    if (!enginecond)
        return;
    Sys_LockConditional(enginecond);
    enginefresh = {true, st.st_dev, st.st_ino, st.st_size};
    Sys_UnlockConditional(enginecond);
}

bool Plug_IsFreshEngine(const struct stat &st)
{
    if (!enginecond)
        return false;
    Sys_LockConditional(enginecond);
    bool fresh = enginefresh.set && enginefresh.dev == st.st_dev && enginefresh.ino == st.st_ino &&
                 enginefresh.size == st.st_size;
    Sys_UnlockConditional(enginecond);
    return fresh;
}

void Plug_PromotePending(const char *pending, const char *installed)
{
    struct stat st;
    if (lstat(pending, &st) != 0)
        return;
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0500) {
        char seal[1024];
        Plug_EnginePath(seal, sizeof(seal), plug_sealname);
        unlink(seal);  // it described the engine being replaced
        bool fresh = Plug_IsFreshEngine(st);
        struct stat now;
        if (rename(pending, installed) == 0 && fresh && stat(installed, &now) == 0)
            Plug_SealEngine(seal, now, plug_enginesha256);
        return;
    }
    // A download that broke off, kept with its record to be resumed: never
    // promoted, and left for the next download to continue or replace.
    char resume[1024];
    Plug_EnginePath(resume, sizeof(resume), plug_resumename);
    struct stat rst;
    if (S_ISREG(st.st_mode) && lstat(resume, &rst) == 0 && S_ISREG(rst.st_mode))
        return;
    Con_Printf("Removing unfinished engine download %s\n", pending);
    unlink(pending);
}

}  // namespace

unsigned int enginedownloadgeneration;
unsigned int engineupdating;

namespace {

// What the waiting runs learn of the engine download's end, guarded by
// enginecond's lock: how many engine downloads have settled (their
// completion step has finished with the file) and the record that settled
// last.
unsigned int enginesettled;
download_t *enginesettledrecord;

// The engine download's requester field points here once its body has been
// refused as not the expected engine (the field is null otherwise).
char enginerefusedmark;

// The engine download's completion callback: writes or refuses the file,
// then wakes the runs that wait for it.
void Plug_EngineDownloadEnded(download_t *dl)
{
    Update_Version_Updated(dl);
    if (!enginecond)
        return;
    Sys_LockConditional(enginecond);
    enginesettled++;
    enginesettledrecord = dl;
    Sys_ConditionBroadcast(enginecond);
    Sys_UnlockConditional(enginecond);
}

// The engine download's head has been accepted, on its worker: a 206 goes
// on after the kept bytes, which are hashed first; anything else is the
// whole body, which replaces whatever the file holds. The validator of a
// whole body is kept in ifrange (its request has been sent), so that a
// break in it can be resumed.
int Plug_EngineHeaders(download_t *dl, const char *)
{
    vfsstream_t *file = dl->file;
    if (!file)
        return 1;  // refused as having no stream, as for any download
    if (dl->httpcode == 206)
        return Plug_ContinueEngineFile(file, &dl->keeprunning);
    Plug_ResumeValidator(dl, dl->ifrange, sizeof(dl->ifrange));
    return !Plug_EngineFileKept(file) || Plug_RestartEngineFile(file);
}

// Starts the engine download, under globalmutex; an update replaces an
// installed engine that is not the expected one.
void Plug_StartEngineDownload(bool update)
{
    enginedownloadgeneration++;
    engineupdating = update;
    Con_Printf("downloading %s\n", plug_engineurl);
    download_t *dl = DL_Create(plug_engineurl, KIV_ENGINE_MAX_BYTES);
    Sys_AtomicStore(&enginedownloadactive, dl);
    if (!dl)
        return;
    dl->user = nullptr;
    if (enginecond) {
        Sys_LockConditional(enginecond);
        enginesettledrecord = nullptr;  // a new record may reuse an old one's address
        Sys_UnlockConditional(enginecond);
    }
    vfsstream_t *file = Plug_ResumePendingEngine(dl);
    dl->onheaders = Plug_EngineHeaders;
    if (!DL_CreateThread(dl, file, Plug_EngineDownloadEnded)) {
        // No worker will ever move it on: show it as failed, so waiting runs
        // end and the next start tries again.
        Con_Printf("Unable to start the engine download\n");
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        Sys_AtomicStore(&dl->keeprunning, 0);
    }
}

// Marks an engine download's body as refused for its digest.
void Plug_RefuseEngine(download_t *dl)
{
    Sys_AtomicStore(&dl->user, static_cast<void *>(&enginerefusedmark));
}

}  // namespace

int Plug_DownloadSettled(download_t *dl)
{
    int status = Sys_AtomicLoad(&dl->status);
    if (status != DLS_COMPLETE && status != DLS_FAILED)
        return 0;
    if (!Sys_AtomicLoad(&dl->keeprunning))
        return 1;
    if (!enginecond)
        return 0;
    Sys_LockConditional(enginecond);
    int settled = enginesettledrecord == dl;
    Sys_UnlockConditional(enginecond);
    return settled;
}

unsigned int Plug_EngineSettleCount(void)
{
    if (!enginecond)
        return 0;
    Sys_LockConditional(enginecond);
    unsigned int count = enginesettled;
    Sys_UnlockConditional(enginecond);
    return count;
}

int Plug_EngineRefused(download_t *dl)
{
    return Sys_AtomicLoad(&dl->user) == static_cast<void *>(&enginerefusedmark);
}

void Plug_AwaitEngineDownload(pluginctx_t *ctx, unsigned int settled, double seconds)
{
    if (!enginecond) {
        Plug_WaitForStop(ctx, seconds);
        return;
    }
    double deadline = Sys_DoubleTime() + seconds;
    Sys_LockConditional(enginecond);
    while (!Plug_StopAsked(ctx) && enginesettled == settled) {
        double left = deadline - Sys_DoubleTime();
        if (left <= 0)
            break;
        Sys_ConditionTimedWait(enginecond, left);
    }
    Sys_UnlockConditional(enginecond);
}

void Plug_WakeEngineWaiters(void)
{
    if (!enginecond)
        return;
    Sys_LockConditional(enginecond);
    Sys_ConditionBroadcast(enginecond);
    Sys_UnlockConditional(enginecond);
}

namespace {

}  // namespace

int Update_GetHomeDirectory(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    const char *home = getenv("HOME");
    Q_strncpyz(buffer, home ? home : ".", size);
    int len = static_cast<int>(strlen(buffer));
    Q_strncpyz(buffer + len, "/.kiv/", size - len);
    buffer[size - 1] = 0;
    return home != nullptr;
}

int Plug_GetBinaryName(char *path, int pathsize, char *basedir, int basedirsize)
{
    if (pathsize > 0)
        path[0] = 0;
    if (basedirsize > 0)
        basedir[0] = 0;
    return Plug_GetDownloadedName(path, pathsize);
}

int Plug_GetDownloadedName(char *path, int pathsize)
{
    char installed[1024];
    char pending[1024];
    Plug_EnginePath(installed, sizeof(installed), plug_installedname);
    Plug_EnginePath(pending, sizeof(pending), plug_pendingname);
    if (!strcmp(installed, pending))
        return 0;  // a home directory so long that both names were cut away

    if (!Plug_EngineDirectoryTrusted(installed))
        return 0;  // nothing there is run, and nothing is downloaded into it

    Sys_LockMutex(globalmutex);
    download_t *ended = enginedownloadactive;
    if (ended && !Plug_DownloadSettled(ended)) {
        Sys_UnlockMutex(globalmutex);
        return pathsize > 0 && path[0];
    }
    // The worker has let go of the pending file; the record is closed once
    // the lock is released, as closing joins the worker.
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));

    Plug_PromotePending(pending, installed);
    struct stat st;
    bool found = false;
    if (stat(installed, &st) != 0) {
        Plug_StartEngineDownload(false);
    } else if (const char *why = S_ISREG(st.st_mode) ? Plug_Untrusted(st) : "not a file") {
        Con_Printf("Engine %s is not safe (%s); not running it\n", installed, why);
    } else {
        found = true;
    }
    Sys_UnlockMutex(globalmutex);
    DL_Close(ended);

    // With a digest built in, only the engine that has it is run; one that
    // differs (a plug-in built for a newer engine) stays in place, and is
    // not run, until its update has been downloaded and verified. Checked
    // with no lock held, as it may have to hash the engine.
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (found && Digest_Sha256FromHex(plug_enginesha256, expected)) {
        char seal[1024];
        Plug_EnginePath(seal, sizeof(seal), plug_sealname);
        if (!Plug_EngineHasDigest(installed, seal, plug_enginesha256)) {
            Con_Printf("Engine %s is not the expected engine; updating it\n", installed);
            found = false;
            Sys_LockMutex(globalmutex);
            if (!enginedownloadactive)
                Plug_StartEngineDownload(true);
            Sys_UnlockMutex(globalmutex);
        }
    }
    if (found)
        Q_strncpyz(path, installed, pathsize);
    return pathsize > 0 && path[0];
}

namespace {

// The pending engine's path, and its directory opened and checked (made
// when missing); -1 with the reason logged when it cannot be used.
int Plug_OpenPendingDirectory(char *path, int size)
{
    Plug_EnginePath(path, size, plug_pendingname);
    size_t len = strlen(path);
    size_t namelen = sizeof(plug_pendingname) - 1;
    if (len < namelen || strcmp(path + len - namelen, plug_pendingname) != 0) {
        Con_Printf("Unable to create the pending engine: the home directory's path is too long\n");
        return -1;
    }
    // Without HOME nothing is made under the working directory; opening the
    // directory below logs why.
    if (Plug_HomeIsSet())
        Plug_MakeDirectories(path);
    // Created in the directory as it was opened and checked, so a directory
    // swapped in after the check is never written into.
    int missing;
    int dirfd = Plug_OpenEngineDirectory(path, &missing);
    if (dirfd < 0)
        Con_Printf("Unable to create %s: its directory cannot be used\n", path);
    return dirfd;
}

}  // namespace

vfsstream_t *Plug_OpenPendingEngine(void)
{
    char path[1024];
    int dirfd = Plug_OpenPendingDirectory(path, sizeof(path));
    if (dirfd < 0)
        return nullptr;
    unlinkat(dirfd, plug_resumename, 0);
    vfsstream_t *file = Plug_CreateEngineFile(dirfd, plug_pendingname, path);
    close(dirfd);
    return file;
}

vfsstream_t *Plug_ResumePendingEngine(download_t *dl)
{
    char path[1024];
    int dirfd = Plug_OpenPendingDirectory(path, sizeof(path));
    if (dirfd < 0)
        return nullptr;
    // The record is read once and removed: should this attempt end without
    // keeping the file again (the browser dies meanwhile), the file is an
    // unfinished download like any other and is removed at the next start.
    char validator[sizeof(dl->ifrange)];
    vfsstream_t *file = nullptr;
    if (Plug_ReadResumeRecord(dirfd, plug_resumename, plug_engineurl, plug_enginesha256, validator,
                              sizeof(validator)))
        file = Plug_ReopenEngineFile(dirfd, plug_pendingname, path, static_cast<int64_t>(KIV_ENGINE_MAX_BYTES));
    unlinkat(dirfd, plug_resumename, 0);
    if (file) {
        dl->rangestart = static_cast<uint64_t>(Plug_EngineFileKept(file));
        Q_strncpyz(dl->ifrange, validator, sizeof(dl->ifrange));
        Con_Printf("Resuming the engine download after %llu bytes\n", static_cast<unsigned long long>(dl->rangestart));
    } else {
        file = Plug_CreateEngineFile(dirfd, plug_pendingname, path);
    }
    close(dirfd);
    return file;
}

namespace {

// A download that broke off (the connection lost, the body cut short, an
// error while receiving) keeps what it received, with its record, when the
// server named the body with a validator that a range request may carry.
// What the server refused or could not continue, a body over its limit and
// a file that could not be written start over next time.
void Plug_KeepBrokenDownload(download_t *dl, vfsstream_t *file)
{
    if (dl->rangerefused || dl->httpcode == 413 || Plug_EngineFileWriteFailed(file) || !dl->ifrange[0] ||
        file->GetLen(file) <= 0)
        return;
    char record[PLUG_RESUME_RECORD_MAX];
    if (!Plug_ResumeRecordText(plug_engineurl, plug_enginesha256, dl->ifrange, record, sizeof(record)))
        return;
    if (Plug_KeepEngineFile(file, plug_resumename, record))
        Con_Printf("Keeping %lld bytes of the engine download to resume it\n",
                   static_cast<long long>(file->GetLen(file)));
}

}  // namespace

void Update_Version_Updated(download_t *dl)
{
    vfsstream_t *file = dl->file;
    if (!file)
        return;
    if (Sys_AtomicLoad(&dl->status) == DLS_COMPLETE) {
        struct stat st;
        int verdict = Plug_FinishEngineFile(file, Sys_AtomicLoad(&dl->totalsize), plug_enginesha256, &st);
        if (verdict == PLUG_ENGINE_VERIFIED)
            Plug_NoteFreshEngine(st);
        if (verdict == PLUG_ENGINE_REFUSED)
            Plug_RefuseEngine(dl);
        if (verdict != PLUG_ENGINE_VERIFIED)
            Sys_AtomicStore(&dl->status, DLS_FAILED);
    } else {
        Plug_KeepBrokenDownload(dl, file);
    }
    file->Close(file);  // removes the file unless it was verified or kept
    dl->file = nullptr;
}

int Plug_OpenEngineProgram(const char *enginefile, int *dirfd)
{
    *dirfd = -1;
    int missing;
    int dir = Plug_OpenEngineDirectory(enginefile, &missing);
    if (dir < 0) {
        if (missing)
            Con_Printf("Engine %s is missing\n", enginefile);
        return -1;
    }
    const char *name = strrchr(enginefile, '/') + 1;  // the directory opened, so there is one
    // Opened for reading where it may be read (a script's interpreter reads
    // it through the descriptor); a program we may only execute is opened
    // as a path, which is enough to execute it.
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == EACCES)
        fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const char *why = nullptr;
    struct stat st;
    if (fd < 0)
        why = errno == ELOOP ? "a link" : strerror(errno);
    else if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else
        why = S_ISREG(st.st_mode) ? Plug_Untrusted(st) : "not a file";
    if (why) {
        Con_Printf("Engine %s is not safe (%s); not running it\n", enginefile, why);
        if (fd >= 0)
            close(fd);
        close(dir);
        return -1;
    }
    *dirfd = dir;
    return fd;
}

void Plug_CloseEngineDownload(void)
{
    if (!globalmutex)
        return;
    Sys_LockMutex(globalmutex);
    download_t *dl = enginedownloadactive;
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    Sys_UnlockMutex(globalmutex);
    if (dl)
        DL_Close(dl);  // the worker ends after its current step
    // Closed downloads never wait for a name lookup; one whose resolver has
    // not answered yet keeps the library loaded rather than hold this thread.
    NET_ShutdownLookups(PLUG_SHUTDOWN_LOOKUP_WAIT);
}
