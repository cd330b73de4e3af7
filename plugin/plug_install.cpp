// The engine on disk: "curtestgl" (installed) in the engine folder "~/.kiv/",
// which the running engine may write, and "pendingtestgl.tmp" (a download
// being written, or a finished one not yet promoted), its resume record and
// the installed engine's seal in the state folder, which it cannot reach
// (plug_enginedirs.cpp).
//
// Downloaded code is never run unchecked. The engine download writes its
// body straight into the pending engine, a file created with mode 0600, and
// hashes it as it arrives (plug_enginefile.cpp); only a body of the
// announced length whose SHA-256 equals the configured digest, and whose
// file read back from disk has it too, is given mode 0500, and anything else
// is removed again. With no valid digest configured no download is started
// (there would be nothing to check it by), and a body that arrives anyway is
// refused. Promotion takes only a pending engine with mode 0500, so a copy
// cut short (by a full disk, or a browser that died while writing it) is
// removed and never becomes the engine (plug_enginepromote.cpp).
//
// A start checks the engine it executes: the file is opened once, judged by
// that descriptor, compared with its seal by an fstat of that descriptor (and
// hashed through it when the seal does not match), and that descriptor is
// what the child executes, so an engine swapped in by name meanwhile is
// never what runs. While a verified download is being installed, a start
// executes the descriptor of the file verified instead (plug_enginepromote.cpp).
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
#include "plugin/plug_enginedirs.h"
#include "plugin/plug_enginefile.h"
#include "plugin/plug_enginenames.h"
#include "plugin/plug_enginepromote.h"
#include "plugin/plug_engineresume.h"
#include "plugin/plug_engineseal.h"
#include "plugin/plug_proxyanswer.h"
#include "plugin/plug_release.h"
#include "plugin/plug_run.h"
#include "plugin/plug_runevents.h"
#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_mem.h"
#include "sys/sys_threads.h"

const char *plug_engineurl = KIV_ENGINE_URL;
const char *plug_enginesha256 = KIV_ENGINE_SHA256;
unsigned int enginedownloadgeneration;
unsigned int engineupdating;

namespace {

// How long NP_Shutdown lets name lookups of closed downloads finish before
// it pins the library instead: well below a repaint.
constexpr double PLUG_SHUTDOWN_LOOKUP_WAIT = 0.05;

// What an older version kept in the engine folder, where the engine could
// write it: never trusted, promoted or resumed, and removed (the last is the
// name a resume record was written under before its rename).
const char *const plug_oldnames[] = {plug_sealname, plug_pendingname, plug_resumename, "pendingtestgl.resume.new"};

// The installed engine's path; 0 when the home directory's path is so long
// that its name was cut away.
bool Plug_InstalledPath(char *path, int size)
{
    Update_GetHomeDirectory(path, size);
    int len = static_cast<int>(strlen(path));
    Q_strncpyz(path + len, plug_installedname, size - len);
    const char tail[] = "/.kiv/curtestgl";
    size_t have = strlen(path);
    return have >= sizeof(tail) - 1 && !strcmp(path + have - (sizeof(tail) - 1), tail);
}

// With releases, the engine the download's worker has just sealed in place
// is recorded as the installed release at once (its seal spares a second
// hash), so that engineversion and the next start know it before any lookup.
void Plug_RecordInstalledRelease(void)
{
    char path[1024];
    if (!Plug_ReleaseMode() || !Plug_InstalledPath(path, sizeof(path)))
        return;
    int missing;
    int enginefd = Plug_OpenEngineDirectory(0, &missing);
    if (enginefd < 0)
        return;
    int fd = openat(enginefd, plug_installedname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        int statefd = Plug_OpenStateDirectory(enginefd, 0, &missing);
        int security = 0;
        Plug_ReleaseAllows(fd, st, statefd, path, &security);
        if (statefd >= 0)
            close(statefd);
    }
    if (fd >= 0)
        close(fd);
    close(enginefd);
}

void Plug_RemoveOldFiles(int enginedirfd)
{
    for (const char *name : plug_oldnames) {
        if (unlinkat(enginedirfd, name, 0) == 0)
            Con_Printf("Removed %s from the engine directory: an older version kept it where the engine may write\n",
                       name);
    }
}


// What the waiting runs learn of the engine download's end, guarded by
// enginecond's lock: how many engine downloads have settled (their
// completion step has finished with the file) and the record that settled
// last.
unsigned int enginesettled;
download_t *enginesettledrecord;

// Why the last lookup neither found an engine nor started its download
// (atomic; a PLUG_END_* reason).
int enginelookupfailure;

// The lookup's outcome, for the run that finds no engine and no download.
void Plug_NoteLookup(int reason)
{
    Sys_AtomicStore(&enginelookupfailure, reason);
}

// The engine download's requester field points here once its body has been
// refused as not the expected engine (the field is null otherwise).
char enginerefusedmark;

// The engine download whose worker is installing its verified engine
// (atomic), and a collected record whose worker was (under globalmutex):
// closing a record joins its worker, so it is closed once the install is
// over, never by the start that runs the engine meanwhile.
download_t *engineinstaller;
download_t *engineretired;
// Runs in the download phase, under enginecond's lock.
int enginewaiters;

// The engine download's completion callback: writes or refuses the file,
// wakes the runs that wait for it, and then installs a verified engine: the
// first start executes the verified file meanwhile, and does not wait for
// the flushes the install makes. They begin once the runs that waited have
// spawned their engines (or after a bound, or at a stop): flushing 128 MiB
// while a start runs slows that start, by taking the disk and the processor.
void Plug_EngineDownloadEnded(download_t *dl)
{
    Update_Version_Updated(dl);
    bool install = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE;
    Plug_ReleaseDownloadEnded(install);
    if (install)
        Sys_AtomicStore(&engineinstaller, dl);
    if (enginecond) {
        Sys_LockConditional(enginecond);
        enginesettled++;
        enginesettledrecord = dl;
        Sys_ConditionBroadcast(enginecond);
        double deadline = Sys_DoubleTime() + PLUG_INSTALL_WAIT;
        while (install && enginewaiters > 0 && Sys_AtomicLoad(&dl->keeprunning)) {
            double left = deadline - Sys_DoubleTime();
            if (left <= 0)
                break;
            Sys_ConditionTimedWait(enginecond, left);
        }
        Sys_UnlockConditional(enginecond);
    }
    if (!install)
        return;
    Plug_InstallFreshEngine(plug_enginesha256, &dl->keeprunning);
    Plug_RecordInstalledRelease();
    Sys_AtomicStore(&engineinstaller, static_cast<download_t *>(nullptr));
}

// Takes the retired record out, under globalmutex, when its install is over
// (or, with force, at once); the caller closes it with no lock held.
download_t *Plug_TakeRetired(bool force)
{
    download_t *dl = engineretired;
    if (!dl || (!force && Sys_AtomicLoad(&engineinstaller) == dl))
        return nullptr;
    engineretired = nullptr;
    return dl;
}

// The engine download's head has been accepted, on its worker: a 206 goes
// on after the kept bytes, which the hash thread reads first while the rest
// arrives; anything else is the whole body, which replaces whatever the file
// holds. The validator of a whole body is kept in ifrange (its request has
// been sent), so that a break in it can be resumed.
int Plug_EngineHeaders(download_t *dl, const char *)
{
    vfsstream_t *file = dl->file;
    if (!file)
        return 1;  // refused as having no stream, as for any download
    if (dl->httpcode == 206) {
        Plug_ContinueEngineFile(file);
        return 1;
    }
    Plug_ResumeValidator(dl, dl->ifrange, sizeof(dl->ifrange));
    return !Plug_EngineFileKept(file) || Plug_RestartEngineFile(file);
}

// Starts the engine download, under globalmutex; an update replaces an
// installed engine that is not the expected one.
void Plug_StartEngineDownload(unsigned int update)
{
    enginedownloadgeneration++;
    engineupdating = update;
    Con_Printf("downloading %s\n", plug_engineurl);
    // A release names its engine's size: a longer body fails at that limit.
    uint64_t releasesize = Plug_ReleaseTargetSize();
    download_t *dl = DL_Create(plug_engineurl, releasesize ? releasesize : KIV_ENGINE_MAX_BYTES);
    Plug_ApplyProxyAnswer(nullptr, PLUG_URL_ENGINE, dl);  // the browser's, asked on its thread
    vfsstream_t *file = dl ? Plug_ResumePendingEngine(dl) : nullptr;
    if (dl && !file) {
        // Nowhere to write it (the reason is logged): no request is sent.
        DL_Close(dl);  // no worker yet: nothing to wait for
        dl = nullptr;
        Plug_NoteLookup(PLUG_END_NOFOLDER);
    }
    Sys_AtomicStore(&enginedownloadactive, dl);
    if (!dl)
        return;
    dl->user = nullptr;
    if (enginecond) {
        Sys_LockConditional(enginecond);
        enginesettledrecord = nullptr;  // a new record may reuse an old one's address
        Sys_UnlockConditional(enginecond);
    }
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

void Plug_CloseCollected(download_t *dl)
{
    if (!dl)
        return;
    download_t *done = dl;
    Sys_LockMutex(globalmutex);
    if (Sys_AtomicLoad(&engineinstaller) == dl) {
        done = engineretired;  // one engine download at a time: its install is long over
        engineretired = dl;
    }
    Sys_UnlockMutex(globalmutex);
    DL_Close(done);
}

void Plug_CloseRetiredDownload(void)
{
    if (!globalmutex)
        return;
    Sys_LockMutex(globalmutex);
    download_t *retired = Plug_TakeRetired(true);
    Sys_UnlockMutex(globalmutex);
    DL_Close(retired);
}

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

int Plug_EngineLookupFailure(void)
{
    return Sys_AtomicLoad(&enginelookupfailure);
}

int Plug_EngineRefused(download_t *dl)
{
    return Sys_AtomicLoad(&dl->user) == static_cast<void *>(&enginerefusedmark);
}

void Plug_AwaitEngineCount(pluginctx_t *ctx, const unsigned int *count, unsigned int seen, double seconds)
{
    if (!enginecond) {
        Plug_WaitForStop(ctx, seconds);
        return;
    }
    double deadline = Sys_DoubleTime() + seconds;
    Sys_LockConditional(enginecond);
    while (!Plug_StopAsked(ctx) && Sys_AtomicLoad(count) == seen) {
        double left = deadline - Sys_DoubleTime();
        if (left <= 0)
            break;
        Sys_ConditionTimedWait(enginecond, left);
    }
    Sys_UnlockConditional(enginecond);
}

void Plug_AwaitEngineDownload(pluginctx_t *ctx, unsigned int settled, double seconds)
{
    Plug_AwaitEngineCount(ctx, &enginesettled, settled, seconds);
}

void Plug_CountEngineWaiter(int delta)
{
    if (!enginecond)
        return;
    Sys_LockConditional(enginecond);
    enginewaiters += delta;
    Sys_ConditionBroadcast(enginecond);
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

int Plug_GetBinaryName(char *path, int pathsize, char *basedir, int basedirsize)
{
    if (pathsize > 0)
        path[0] = 0;
    if (basedirsize > 0)
        basedir[0] = 0;
    return Plug_GetDownloadedName(path, pathsize);
}

void Plug_StartEngineUpdate(unsigned int update)
{
    Plug_StartEngineDownload(update);
}

int Plug_GetDownloadedName(char *path, int pathsize)
{
    if (Plug_ReleaseMode())
        Plug_ReleaseBeginLookup();  // the state only: the fetch begins once an engine runs
    char installed[1024];
    if (!Plug_InstalledPath(installed, sizeof(installed))) {
        Plug_NoteLookup(PLUG_END_NOFOLDER);
        return 0;  // a home directory so long that the engine's name was cut away
    }

    int missing;
    int enginefd = Plug_OpenEngineDirectory(0, &missing);
    if (enginefd < 0 && !missing) {
        Plug_NoteLookup(PLUG_END_NOFOLDER);
        return 0;  // nothing there is run, and nothing is downloaded into it
    }
    // With no engine folder yet there is nothing to promote into: the
    // download makes both folders. The state folder is compared with the
    // engine folder only when it is used: most lookups find nothing to
    // promote, and the start that follows compares them anyway.
    int statefd = -1;
    bool stateusable = true;
    if (enginefd >= 0) {
        Plug_RemoveOldFiles(enginefd);
        statefd = Plug_OpenStateDirectory(-1, 0, &missing);
        stateusable = statefd >= 0 || missing;
    }

    Sys_LockMutex(globalmutex);
    download_t *ended = enginedownloadactive;
    bool found = false;
    if (ended && !Plug_DownloadSettled(ended)) {
        Sys_UnlockMutex(globalmutex);
        ended = nullptr;
        found = pathsize > 0 && path[0];
        // With releases the download may be a background update: the
        // installed engine still starts when its release allows it.
        struct stat st;
        if (Plug_ReleaseMode() && enginefd >= 0 && fstatat(enginefd, plug_installedname, &st, 0) == 0) {
            Q_strncpyz(path, installed, pathsize);
            found = true;
        }
    } else {
        // The worker has let go of the pending file; the record is closed
        // once the lock is released, as closing joins the worker.
        Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
        if (statefd >= 0)
            Plug_PromotePending(statefd, enginefd, plug_enginesha256);
        struct stat st;
        int failure = PLUG_END_NONE;
        int freshfd = Plug_FreshEngineProgram();
        if (freshfd >= 0) {
            // Verified and being installed: the start executes it as it is.
            close(freshfd);
            found = true;
            Q_strncpyz(path, installed, pathsize);
        } else if (enginefd < 0 || fstatat(enginefd, plug_installedname, &st, 0) != 0) {
            uint8_t expected[SHA256_DIGEST_SIZE];
            if (statefd >= 0 && !Plug_StateDirectoryApart(statefd, enginefd))
                stateusable = false;
            if (Plug_ReleaseMode() && !Digest_Sha256FromHex(plug_enginesha256, expected)) {
                // No release accepted yet: the run waits for the description,
                // whose fetch starts the download.
                failure = stateusable ? PLUG_END_NONE : PLUG_END_NOFOLDER;
            } else if (!Digest_Sha256FromHex(plug_enginesha256, expected)) {
                // Nothing could tell the engine from anything else a server
                // sends: no download is started, however long it would be.
                failure = PLUG_END_NOCHECKSUM;
                Con_Printf("No engine download is run: this plug-in was built without a valid engine checksum "
                           "(KIV_ENGINE_SHA256); install the engine by hand\n");
            } else if (stateusable) {
                Plug_NoteLookup(PLUG_END_NONE);
                Plug_StartEngineDownload(false);  // notes a folder it cannot write in
                failure = Plug_EngineLookupFailure();
            } else {
                failure = PLUG_END_NOFOLDER;
                Con_Printf("No engine is downloaded while the state directory cannot be used\n");
            }
        } else if (const char *why = S_ISREG(st.st_mode) ? Plug_Untrusted(st) : "not a file") {
            failure = PLUG_END_UNSAFE;
            Con_Printf("Engine %s is not safe (%s); not running it\n", installed, why);
        } else {
            found = true;
            Q_strncpyz(path, installed, pathsize);
        }
        Plug_NoteLookup(failure);
        download_t *retired = Plug_TakeRetired(false);
        Sys_UnlockMutex(globalmutex);
        DL_Close(retired);
        Plug_CloseCollected(ended);
    }
    if (statefd >= 0)
        close(statefd);
    if (enginefd >= 0)
        close(enginefd);
    return found && pathsize > 0 && path[0];
}

namespace {

// The state folder, made when missing and checked, to create the pending
// engine in, with the pending engine's path for messages; -1 with the reason
// logged when it cannot be used. The engine folder is made first: the state
// folder is judged against it.
int Plug_OpenPendingDirectory(char *path, int size)
{
    int missing;
    int enginefd = Plug_OpenEngineDirectory(1, &missing);
    if (enginefd < 0) {
        Con_Printf("Unable to create the pending engine: the engine directory cannot be used\n");
        return -1;
    }
    int statefd = Plug_OpenStateDirectory(enginefd, 1, &missing);
    close(enginefd);
    if (statefd < 0) {
        Con_Printf("Unable to create the pending engine: the state directory cannot be used\n");
        return -1;
    }
    Plug_GetStateDirectory(path, size);
    int len = static_cast<int>(strlen(path));
    Q_strncpyz(path + len, plug_pendingname, size - len);
    return statefd;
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
        int64_t length = Sys_AtomicLoad(&dl->totalsize);
        // A body of another size than its release names is refused before
        // it is hashed, and one of unknown length once it is on disk.
        int verdict = !Plug_ReleaseSizeMatches(length)
                          ? PLUG_ENGINE_REFUSED
                          : Plug_FinishEngineFile(file, length, plug_enginesha256, &dl->keeprunning, &st);
        if (verdict == PLUG_ENGINE_VERIFIED && !Plug_ReleaseSizeMatches(st.st_size))
            verdict = PLUG_ENGINE_REFUSED;
        if (verdict == PLUG_ENGINE_VERIFIED && !Plug_NoteFreshEngine(Plug_EngineFileFolder(file), st))
            verdict = PLUG_ENGINE_IOFAILED;
        if (verdict == PLUG_ENGINE_REFUSED)
            Plug_RefuseEngine(dl);
        if (verdict != PLUG_ENGINE_VERIFIED)
            Sys_AtomicStore(&dl->status, DLS_FAILED);
    } else if (Plug_ReleaseBodyTooLong(dl->httpcode)) {
        Plug_RefuseEngine(dl);  // not the release: nothing of it is kept to resume
    } else {
        Plug_KeepBrokenDownload(dl, file);
    }
    file->Close(file);  // removes the file unless it was verified or kept
    dl->file = nullptr;
}

namespace {

// With releases, the installed engine runs when the last verified
// description allows it; else the release it names is downloaded (once one
// is known) and the run waits for it.
bool Plug_ReleaseEngineIsExpected(int fd, const struct stat &st, int enginedirfd, const char *path)
{
    int missing;
    int statefd = Plug_OpenStateDirectory(enginedirfd, 0, &missing);
    int security = 0;
    bool allowed = Plug_ReleaseAllows(fd, st, statefd, path, &security);
    if (statefd >= 0)
        close(statefd);
    if (allowed)
        return true;
    Sys_LockMutex(globalmutex);
    if (!enginedownloadactive && Plug_ReleaseHasTarget())
        Plug_StartEngineDownload(security ? 2 : 1);
    else if (enginedownloadactive && security)
        engineupdating = 2;  // a background update this run now waits for
    Sys_UnlockMutex(globalmutex);
    return false;
}

// With a digest built in, only the engine that has it is run: the opened
// engine fd (st its fstat) is checked by its seal or hashed, with no lock
// held. One that differs (a plug-in built for a newer engine) stays in place,
// and is not run, until its update has been downloaded and verified.
bool Plug_EngineIsExpected(int fd, const struct stat &st, int enginedirfd, const char *path)
{
    if (Plug_ReleaseMode())
        return Plug_ReleaseEngineIsExpected(fd, st, enginedirfd, path);
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (!Digest_Sha256FromHex(plug_enginesha256, expected))
        return true;  // an engine installed by hand runs as it is
    int missing;
    int statefd = Plug_OpenStateDirectory(enginedirfd, 0, &missing);
    if (statefd < 0 && missing)
        statefd = Plug_OpenStateDirectory(enginedirfd, 1, &missing);  // to seal an engine installed by hand
    bool usable = statefd >= 0;
    bool same = Plug_EngineHasDigest(fd, st, statefd, plug_enginesha256, path);
    if (statefd >= 0)
        close(statefd);
    if (same)
        return true;
    if (!usable) {
        // Without a state folder nothing is downloaded: a refused one is
        // logged as it is opened.
        Plug_NoteLookup(PLUG_END_NOFOLDER);
        Con_Printf("Engine %s is not the expected engine; not running it\n", path);
        return false;
    }
    Con_Printf("Engine %s is not the expected engine; updating it\n", path);
    Sys_LockMutex(globalmutex);
    if (!enginedownloadactive)
        Plug_StartEngineDownload(true);
    Sys_UnlockMutex(globalmutex);
    return false;
}

}  // namespace

int Plug_OpenEngineProgram(const char *enginefile, int *dirfd)
{
    *dirfd = -1;
    int missing;
    int dir = Plug_OpenFolderOf(enginefile, "Engine directory", &missing);
    if (dir < 0) {
        if (missing)
            Con_Printf("Engine %s is missing\n", enginefile);
        return -1;
    }
    const char *name = strrchr(enginefile, '/') + 1;  // the directory opened, so there is one
    // The engine this process verified and is installing runs from that very
    // file until it is sealed in place.
    int fresh = Plug_FreshEngineProgram();
    if (fresh >= 0) {
        *dirfd = dir;
        return fresh;
    }
    // Opened for reading where it may be read (a script's interpreter reads
    // it through the descriptor, and it is hashed through it); a program we
    // may only execute is opened as a path, which is enough to execute it.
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
    if (why)
        Con_Printf("Engine %s is not safe (%s); not running it\n", enginefile, why);
    if (why || !Plug_EngineIsExpected(fd, st, dir, enginefile)) {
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
    Plug_ReleaseClose();  // its worker may start an engine download: it goes first
    Sys_LockMutex(globalmutex);
    download_t *dl = enginedownloadactive;
    Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    download_t *retired = Plug_TakeRetired(true);
    Sys_UnlockMutex(globalmutex);
    // A worker waiting to install goes on at once.
    if (dl)
        Sys_AtomicStore(&dl->keeprunning, 0);
    if (retired)
        Sys_AtomicStore(&retired->keeprunning, 0);
    Plug_WakeEngineWaiters();
    if (dl)
        DL_Close(dl);  // the worker ends after its current step
    DL_Close(retired);  // waits for an install under way
    Plug_ForgetFreshEngine();
    // Closed downloads never wait for a name lookup; one whose resolver has
    // not answered yet keeps the library loaded rather than hold this thread.
    NET_ShutdownLookups(PLUG_SHUTDOWN_LOOKUP_WAIT);
}

int Plug_EngineInstallUnderWay(void)
{
    return Sys_AtomicLoad(&engineinstaller) != nullptr;
}
