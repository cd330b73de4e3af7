// The engine on disk: "curtestgl" (installed) and "pendingtestgl.tmp" (a
// finished download not yet promoted) in the home directory's "/.kiv/".
//
// Downloaded code is never run unchecked. The body is hashed while it is
// copied out of the memory pipe into a file created with mode 0600; only a
// body of the announced length whose SHA-256 equals the configured digest is
// given mode 0500, and anything else is removed again. With no valid digest
// configured every download is refused. Promotion takes only a pending
// engine with mode 0500, so a copy cut short (by a full disk, or a browser
// that died while writing it) is removed and never becomes the engine.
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
#include "plugin/plug_run.h"
#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_mem.h"

const char *plug_engineurl = KIV_ENGINE_URL;
const char *plug_enginesha256 = KIV_ENGINE_SHA256;

namespace {

const char plug_installedname[] = "curtestgl";
const char plug_pendingname[] = "pendingtestgl.tmp";
const char plug_downloadfailed[] = "Engine download failed. Try later, or fix internet connection.";
// How long NP_Shutdown lets name lookups of closed downloads finish before
// it pins the library instead: well below a repaint.
constexpr double PLUG_SHUTDOWN_LOOKUP_WAIT = 0.05;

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

void Plug_PromotePending(const char *pending, const char *installed)
{
    struct stat st;
    if (lstat(pending, &st) != 0)
        return;
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0500) {
        rename(pending, installed);
        return;
    }
    Con_Printf("Removing unfinished engine download %s\n", pending);
    unlink(pending);
}

// Counts the engine downloads started, under globalmutex. A run waiting on a
// download tells by it that the record it waited on was collected and
// replaced by a retry, which happens only when that download gave no engine.
unsigned int enginedownloadgeneration;

void Plug_StartEngineDownload()
{
    enginedownloadgeneration++;
    Con_Printf("downloading %s\n", plug_engineurl);
    download_t *dl = DL_Create(plug_engineurl, KIV_ENGINE_MAX_BYTES);
    Sys_AtomicStore(&enginedownloadactive, dl);
    if (!dl)
        return;
    dl->user = nullptr;
    if (!DL_CreateThread(dl, VFSPIPE_Open(), Update_Version_Updated)) {
        // No worker will ever move it on: show it as failed, so waiting runs
        // end and the next start tries again.
        Con_Printf("Unable to start the engine download\n");
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        Sys_AtomicStore(&dl->keeprunning, 0);
    }
}

// Whether a download has ended and its worker has let go of the record: the
// worker sets the final state before the completion callback has written (or
// refused) the file, and the callback may still turn it into a failure.
bool Plug_DownloadSettled(download_t *dl)
{
    int status = Sys_AtomicLoad(&dl->status);
    return (status == DLS_COMPLETE || status == DLS_FAILED) && !Sys_AtomicLoad(&dl->keeprunning);
}

// Copies the stream into the open file, hashing it on the way; returns the
// bytes the writes took.
int64_t Plug_CopyAndHash(vfsstream_t *file, int fd, uint8_t digest[SHA256_DIGEST_SIZE])
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    char piece[8192];
    int64_t written = 0;
    bool writefailed = false;
    for (;;) {
        int got = file->ReadBytes(file, piece, sizeof(piece));
        if (got <= 0)
            break;
        Digest_Sha256Update(&sha, piece, static_cast<size_t>(got));
        for (int off = 0; off < got && !writefailed;) {
            ssize_t put = write(fd, piece + off, static_cast<size_t>(got - off));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                writefailed = true;
                break;
            }
            off += static_cast<int>(put);
            written += put;
        }
    }
    Digest_Sha256Final(&sha, digest);
    return written;
}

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
    if (stat(installed, &st) != 0) {
        Plug_StartEngineDownload();
    } else if (const char *why = S_ISREG(st.st_mode) ? Plug_Untrusted(st) : "not a file") {
        Con_Printf("Engine %s is not safe (%s); not running it\n", installed, why);
    } else {
        Q_strncpyz(path, installed, pathsize);
    }
    Sys_UnlockMutex(globalmutex);
    DL_Close(ended);
    return pathsize > 0 && path[0];
}

void Update_Version_Updated(download_t *dl)
{
    vfsstream_t *file = dl->file;
    if (!file)
        return;
    if (Sys_AtomicLoad(&dl->status) != DLS_COMPLETE) {
        file->Close(file);
        dl->file = nullptr;
        return;
    }

    char path[1024];
    Plug_EnginePath(path, sizeof(path), plug_pendingname);
    int64_t length = file->GetLen(file);
    Plug_MakeDirectories(path);

    unlink(path);
    int fd = -1;
    if (Plug_EngineDirectoryTrusted(path))
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Con_Printf("Unable to create %s: %s\n", path, strerror(errno));
        Sys_AtomicStore(&dl->status, DLS_FAILED);
    } else {
        uint8_t digest[SHA256_DIGEST_SIZE];
        int64_t written = Plug_CopyAndHash(file, fd, digest);
        uint8_t expected[SHA256_DIGEST_SIZE];
        bool ok = false;
        if (written != length) {
            Con_Printf("Engine download incomplete: %lld of %lld bytes written\n",
                       static_cast<long long>(written), static_cast<long long>(length));
        } else if (!Digest_Sha256FromHex(plug_enginesha256, expected)) {
            Con_Printf("Engine download refused: no valid SHA-256 digest is configured\n");
        } else if (memcmp(digest, expected, sizeof(digest)) != 0) {
            Con_Printf("Engine download refused: its SHA-256 digest does not match\n");
        } else {
            ok = fchmod(fd, 0500) == 0;
        }
        if (close(fd) != 0)
            ok = false;
        if (!ok) {
            unlink(path);
            Sys_AtomicStore(&dl->status, DLS_FAILED);
        }
    }
    file->Close(file);
    dl->file = nullptr;
}

int Plug_WaitForEngineDownload(pluginctx_t *ctx)
{
    if (!Sys_AtomicLoad(&enginedownloadactive)) {
        Plug_SetStatus(ctx, "Unable to determine engine to run. Plugin is not correctly installed.");
        Plug_Notify(ctx);
        Sys_AtomicStore(&ctx->running, 0);
        return 0;
    }

    // Waits up to the given time for a stop; a stopped run has ended.
    auto stopped = [ctx](double seconds) {
        if (!Plug_WaitForStop(ctx, seconds))
            return false;
        Sys_AtomicStore(&ctx->running, 0);
        return true;
    };
    int laststate = -1;
    unsigned int generation = 0;
    bool seen = false;
    for (;;) {
        if (Plug_StopAsked(ctx)) {
            Sys_AtomicStore(&ctx->running, 0);
            return 0;
        }
        Sys_LockMutex(globalmutex);
        download_t *dl = enginedownloadactive;
        if (!dl) {
            // This or another run collected the finished download.
            Sys_UnlockMutex(globalmutex);
            if (Plug_CreatePluginProcess(ctx))
                return 1;
            Sys_AtomicStore(&ctx->running, 0);
            return 0;
        }
        if (!seen) {
            generation = enginedownloadgeneration;
            seen = true;
        } else if (generation != enginedownloadgeneration) {
            // Another start collected our download after it failed and began
            // a retry before this poll saw the failure: this run has failed.
            Sys_UnlockMutex(globalmutex);
            Plug_SetStatus(ctx, plug_downloadfailed);
            Sys_AtomicStore(&ctx->running, 0);
            Plug_Notify(ctx);
            return 0;
        }
        int state = Sys_AtomicLoad(&dl->status);
        if ((state == DLS_COMPLETE || state == DLS_FAILED) && Sys_AtomicLoad(&dl->keeprunning)) {
            // The worker sets the final state before the completion callback
            // has written (or refused) the file, and the callback may still
            // turn it into a failure: the outcome is known once the worker
            // has let go of the record.
            Sys_UnlockMutex(globalmutex);
            if (stopped(0.02))
                return 0;
            continue;
        }
        if (state == laststate) {
            Sys_UnlockMutex(globalmutex);
            if (stopped(1.0))
                return 0;
            continue;
        }
        laststate = state;
        download_t *collected = nullptr;
        char text[PLUG_TEXT_SIZE];
        const char *status = text;
        switch (state) {
        case DLS_PENDING:
            status = "Download pending.";
            break;
        case DLS_FAILED:
            status = plug_downloadfailed;
            break;
        case DLS_RESOLVING:
            status = "Download pending. Resolving hostname.";
            break;
        case DLS_REQUESTING:
            status = "Download pending. Reqeusting file.";
            break;
        case DLS_RECEIVING:
            Q_snprintfz(text, sizeof(text), "Download pending. At %u of %u.",
                        static_cast<unsigned int>(Sys_AtomicLoad(&dl->completed)),
                        static_cast<unsigned int>(Sys_AtomicLoad(&dl->totalsize)));
            laststate = -1;  // rewrite and notify on every poll of the transfer
            break;
        case DLS_COMPLETE:
            status = "Download completed!";
            Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
            collected = dl;
            break;
        default:
            status = nullptr;
            break;
        }
        Sys_UnlockMutex(globalmutex);
        DL_Close(collected);

        if (status)
            Plug_SetStatus(ctx, status);
        if (state == DLS_FAILED) {
            // The record stays for the next lookup, which retries.
            Sys_AtomicStore(&ctx->running, 0);
        }
        Plug_Notify(ctx);
        if (state == DLS_FAILED)
            return 0;
        if (stopped(1.0))
            return 0;
    }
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
