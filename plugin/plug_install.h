// The engine's installation: finding it in the engine folder "~/.kiv/",
// downloading it into the state folder when missing, promoting the download,
// checking the engine a start runs, and the download phase of a run.
#pragma once

#include "plugin/plug_context.h"
#include "sys/sys_threads.h"

struct download_t;
typedef struct vfsfile_s vfsstream_t;

// Where the engine is fetched from and the hex SHA-256 its body must have.
// They point at the build settings; only tests point them elsewhere.
extern const char *plug_engineurl;
extern const char *plug_enginesha256;

// The installed engine's path when it is there and safe (a finished engine
// download is promoted first); when it is missing, starts its download (only
// with a valid digest built in to check it by) and gives no path. The engine's digest is checked by Plug_OpenEngineProgram.
int Plug_GetBinaryName(char *path, int pathsize, char *basedir, int basedirsize);
int Plug_GetDownloadedName(char *path, int pathsize);
// Under globalmutex, with no engine download under way: starts one of
// plug_engineurl for plug_enginesha256 (update as engineupdating).
void Plug_StartEngineUpdate(unsigned int update);
// Creates the pending engine afresh in the checked state folder (made, with
// the engine folder, when missing) and returns the stream an engine download writes its body
// into; null, with the reason logged, when it cannot be had.
vfsstream_t *Plug_OpenPendingEngine(void);
// The same for the engine download dl, but when a download that broke off
// was kept for it (its record names this URL and digest), reopens that file
// to go on after its bytes, and asks dl for the rest: rangestart and
// ifrange are set before its worker starts.
vfsstream_t *Plug_ResumePendingEngine(struct download_t *dl);
// The engine download's completion step, on the download's worker: a body
// that is whole and has the configured digest, as it arrived and as read
// back from disk, is left as the pending engine with mode 0500 (and copied
// to the engine folder's mount when that is another); a download that broke
// off is kept, with a record of how to resume it, when the server gave a
// validator; anything else is removed, and the download has failed.
void Update_Version_Updated(struct download_t *dl);

// Opens the engine file for starting it, without following links: its
// directory must be ours alone (a link to it only when the link is ours),
// and so must the file. With a digest built in, the opened file must have
// it, told by its seal against an fstat of the descriptor or by hashing the
// descriptor; one that has not starts an update and is not run. Returns the
// file's descriptor (close-on-exec), the one to execute, and the directory's
// in *dirfd, or -1 with the reason logged.
int Plug_OpenEngineProgram(const char *enginefile, int *dirfd);

// The download phase of a run (plug_enginewait.cpp): shows the engine
// download's progress until the engine can be created, the download fails or
// the run is stopped. Returns 1 when the engine child exists; 0 when the run
// gives up, with running cleared.
int Plug_WaitForEngineDownload(pluginctx_t *ctx);

// How long the download phase waits between two looks at a download that is
// under way (1 s; tests shorten it before they start a run). The end of the
// download and a stop end the wait at once.
extern double plug_downloadpoll;
// Counts the polls of all runs (atomic), for tests that wait for polls.
extern unsigned int plug_downloadpolls;

// The engine download's end as the waiting runs see it. enginecond (made
// with globalmutex) is signalled when a download's completion step has
// finished with the file, and by every stop.
extern condvar_t *enginecond;
// Counts the engine downloads started, under globalmutex. A run waiting on a
// download tells by it that the record it waited on was collected and
// replaced by a retry, which happens only when that download gave no engine.
extern unsigned int enginedownloadgeneration;
// Whether the engine download under way replaces an installed engine that is
// not the expected one (2: one below the minimum version its release
// allows, a security update), under globalmutex.
extern unsigned int engineupdating;
// Whether a download has ended and is done with the pending file: its
// completion step has finished, or its worker has let go of the record.
int Plug_DownloadSettled(struct download_t *dl);
// How many engine downloads have settled; read before looking at a record,
// it lets Plug_AwaitEngineDownload notice a download that settles meanwhile.
unsigned int Plug_EngineSettleCount(void);
// Waits up to the given time, or until a stop is asked or the settle count
// moves past the given value.
void Plug_AwaitEngineDownload(pluginctx_t *ctx, unsigned int settled, double seconds);
// The same wait for any count that moves under enginecond with a broadcast
// (the release description's settled fetches, say).
void Plug_AwaitEngineCount(pluginctx_t *ctx, const unsigned int *count, unsigned int seen, double seconds);
// Counts a run that waits for the engine download in (1), and out (-1) once
// its engine has started or the run ends. The install of a verified engine
// waits (for at most PLUG_INSTALL_WAIT seconds) until no run is counted, so
// that its flushes do not slow the first start.
void Plug_CountEngineWaiter(int delta);
#define PLUG_INSTALL_WAIT 2.0
// Wakes every run in Plug_AwaitEngineDownload to look at its stop flag.
void Plug_WakeEngineWaiters(void);
// Why the last engine lookup neither found an engine nor started its
// download: PLUG_END_NOFOLDER (no HOME, an engine or state folder that is
// refused), PLUG_END_NOCHECKSUM (no valid digest built in, so no download is
// ever started), PLUG_END_UNSAFE (an installed engine that is not ours
// alone); PLUG_END_NONE after a lookup that found one or started one.
int Plug_EngineLookupFailure(void);
// Whether an engine download's body was refused as not the expected engine
// (its digest, or no valid digest to compare it with).
int Plug_EngineRefused(struct download_t *dl);

// Closes an engine download record collected from enginedownloadactive,
// with no lock held: at once, or, while its worker is still installing the
// engine it verified, once that is over (at a later lookup or at unloading),
// so that no start waits for the install.
void Plug_CloseCollected(struct download_t *dl);
// Closes a collected record left to its install, waiting for the install.
void Plug_CloseRetiredDownload(void);
// Whether a download's worker is installing the engine it verified (its
// flush, rename and seal, and with releases its record), which a start
// does not wait for.
int Plug_EngineInstallUnderWay(void);

// Stops and releases the engine download, under way or not yet collected:
// the plug-in is about to be unloaded, and no worker may run on in code that
// is gone. The download is tried again at the next start.
void Plug_CloseEngineDownload(void);
