// Signed engine releases: with publisher keys built in, the last verified
// release description decides which engine runs and which is fetched.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "plugin/plug_context.h"
#include "plugin/plug_releasestate.h"

// The publisher keys (minisign public-key lines separated by ';') and the
// description's URL; they point at the build settings, only tests point
// them elsewhere. No keys: the pinned digest decides, as without releases.
extern const char *plug_enginepubkeys;
extern const char *plug_releaseurl;
// The clock a description's expiry is judged by (tests move it).
extern int64_t (*plug_releaseclock)(void);

// Whether releases decide (keys are set).
int Plug_ReleaseMode(void);

enum {
    PLUG_REL_ACCEPTED = 0,   // verified and newer or the same release again
    PLUG_REL_MALFORMED = 1,  // the description or signature file cannot be read
    PLUG_REL_UNKNOWNKEY = 2,
    PLUG_REL_BADSIG = 3,
    PLUG_REL_ROLLBACK = 4,   // lower than the highest version accepted
    PLUG_REL_REDIGEST = 5,   // the accepted version again with another digest
    PLUG_REL_EXPIRED = 6,
    PLUG_REL_INSECURE = 7,   // an http:// engine named by an https:// description
    PLUG_REL_TOOLARGE = 8,   // an engine larger than the plug-in takes
    PLUG_REL_NOKEYS = 9,     // the built-in keys cannot be read
    PLUG_REL_NOLIBRARY = 10, // no libcrypto to check signatures with
};

// Judges a fetched description (desc, desclen bytes) and its signature file
// against the built-in keys and what was accepted before (state), fetched
// from baseurl. On PLUG_REL_ACCEPTED fills *release (its url resolved);
// every other verdict is logged with its reason.
int Plug_JudgeRelease(const char *desc, size_t desclen, const char *sigfile, size_t siglen, const char *baseurl,
                      const plugreleasestate_t *state, plugrelease_t *release);

// At the start of a lookup (context thread, no lock held): makes the last
// accepted release the engine download's target.
void Plug_ReleaseBeginLookup(void);
// Collects a description fetch that has ended and starts the next one in
// the background, unless one is under way (with releases only): a run calls
// it once its engine has been created, or as it waits for a release. No
// lock held.
void Plug_ReleaseFetch(void);
// Whether the installed engine (fd, described by st) may run: it is a
// release the last verified description allows (its version at least that
// description's minimum, its digest the one recorded for it). Sets
// *security when it is a known release below the minimum. Records which
// release it is. Context thread, no lock held.
int Plug_ReleaseAllows(int fd, const struct stat &st, int statefd, const char *path, int *security);
// Whether a target is known, so that an engine download can be started.
int Plug_ReleaseHasTarget(void);
// The size the engine download's target release names, which is the
// download's limit; 0 when no release is the target. Under globalmutex, or
// on the engine download's worker.
uint64_t Plug_ReleaseTargetSize(void);
// Whether an engine body of length bytes (-1: not known) is the size its
// release names (1 when no release is the target); a refusal is logged.
int Plug_ReleaseSizeMatches(int64_t length);
// Whether a failed engine download (its httpcode) passed the size its
// release names; the refusal is logged.
int Plug_ReleaseBodyTooLong(int httpcode);
// A run that has no engine and no download waits here for the description
// fetch (status shown); 1 when an engine download is under way afterwards,
// 0 when the run gave up (running cleared, why shown).
int Plug_WaitForRelease(pluginctx_t *ctx);
// The engine download's completion, on its worker: a verified background
// update is told to the running page at its next wake.
void Plug_ReleaseDownloadEnded(int verified);
// How many background updates have been verified in this process.
unsigned int Plug_ReleaseUpdatesReady(void);
// On the context thread at a wake of its read loop: shows that an update is
// ready when one was verified since the run began.
void Plug_ReleaseNoticeUpdate(pluginctx_t *ctx);
// The version of the installed engine that a verified description named, 0
// otherwise (the page's engineversion): what the last start found, or before
// any start the release state's record of an engine whose seal still holds
// (no hashing, no network; the release state's lock is taken).
uint64_t Plug_ReleaseInstalledVersion(void);
// Stops and releases the description fetch (the plug-in is being unloaded).
void Plug_ReleaseClose(void);
