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

// 1 when the engine directory (the path up to its last '/') is safe to run
// and install from, or does not exist yet; logs why it is not.
int Plug_EngineDirectoryTrusted(const char *enginefile)
{
    char dir[1024];
    Q_strncpyz(dir, enginefile, sizeof(dir));
    char *slash = strrchr(dir, '/');
    if (slash)
        *slash = 0;
    struct stat st;
    if (stat(dir, &st) != 0)
        return errno == ENOENT;
    const char *why = S_ISDIR(st.st_mode) ? Plug_Untrusted(st) : "not a directory";
    if (!why)
        return 1;
    Con_Printf("Engine directory %s is not safe (%s); not using it\n", dir, why);
    return 0;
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
    if (!DL_CreateThread(dl, Plug_OpenPendingEngine(), Plug_EngineDownloadEnded)) {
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

vfsstream_t *Plug_OpenPendingEngine(void)
{
    char path[1024];
    Plug_EnginePath(path, sizeof(path), plug_pendingname);
    Plug_MakeDirectories(path);
    if (!Plug_EngineDirectoryTrusted(path)) {
        Con_Printf("Unable to create %s: its directory cannot be used\n", path);
        return nullptr;
    }
    return Plug_CreateEngineFile(path);
}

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
    }
    file->Close(file);  // removes the file unless it was verified
    dl->file = nullptr;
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
