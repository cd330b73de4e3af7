// Signed engine releases.
//
// Policy. With publisher keys built in, what may run is what the last
// verified release description says, and play never waits for the network:
// an installed engine that description allows (a release it or an earlier
// verified one named, at least its minimum version) starts at once, and the
// description is fetched again in the background at that start, as a
// conditional GET so that an unchanged one costs a 304; the fetch begins
// once the engine has been created, so that the start does not pay for
// its thread. A newer release is
// downloaded in the background through the ordinary engine download (its
// URL and digest made the download's target), verified as every engine
// download is, and promoted by the next start. Only a start with no allowed
// engine waits: for the description, then for the download.
//
// What is refused, logged, and never run: a signature that does not verify
// or is made by a key that is not built in; a version below the highest one
// this user accepted (rollback); that version again with another digest; a
// description past its expiry (a freeze: an old description held back); an
// engine URL over plain HTTP named by a description fetched over HTTPS; an
// engine larger than the plug-in takes. An engine whose bytes differ from
// the description is refused by the download's own digest check. A refused
// or failed fetch changes nothing, so an allowed installed engine goes on
// running offline.
//
// Locks: plug_releaselock (a leaf) guards the fetch record; thread creation
// is the only call made under it. plug_releasestatelock (a leaf) serialises
// the read, change and write of the release state file between the context
// threads, a page's read of engineversion and the fetch's worker; nothing
// but that file is touched under it, and no other lock is taken (a
// description is judged with it released).
#include "plugin/plug_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/download.h"
#include "kiv_config.h"
#include "plugin/plug_enginedirs.h"
#include "plugin/plug_enginenames.h"
#include "plugin/plug_statefile.h"
#include "plugin/plug_engineseal.h"
#include "plugin/plug_filehash.h"
#include "plugin/plug_install.h"
#include "plugin/plug_minisign.h"
#include "plugin/plug_releasenotice.h"
#include "plugin/plug_releaseverify.h"
#include "plugin/plug_run.h"
#include "plugin/plug_runevents.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

const char *plug_enginepubkeys = KIV_ENGINE_PUBKEYS;
const char *plug_releaseurl = KIV_ENGINE_RELEASE_URL;

namespace {

int64_t Plug_ReleaseWallClock(void)
{
    return static_cast<int64_t>(time(nullptr));
}

}  // namespace

int64_t (*plug_releaseclock)(void) = Plug_ReleaseWallClock;

namespace {

constexpr int PLUG_RELEASE_MAX_KEYS = 8;

// What the last fetch came to, for a run that waits on it.
enum {
    FETCH_NONE = -1,
    FETCH_FAILED = -2,     // the description or its signature could not be fetched
    FETCH_UNCHANGED = -3,  // a 304: what was accepted stands
};

struct plugreleasefetch_t {
    download_t *desc;
    download_t *sig;
    bool settled;  // both workers are done with the record
    bool closing;
    char text[PLUG_RELEASE_DESC_MAX + 1];  // the description's body, once fetched
    size_t textlen;
    char etag[256];
    char lastmodified[256];
};

sys_mutex_t plug_releaselock = SYS_MUTEX_INITIALIZER(SYS_LOCK_RELEASE);
plugreleasefetch_t plug_fetch;
sys_mutex_t plug_releasestatelock = SYS_MUTEX_INITIALIZER(SYS_LOCK_RELEASESTATE);

// Atomics: the fetches that settled and the last one's outcome (PLUG_REL_*
// or FETCH_*), the verified background updates, and the installed release.
unsigned int plug_fetchsettled;
int plug_fetchoutcome = FETCH_NONE;
unsigned int plug_updatesready;
uint64_t plug_installedversion;
int plug_installedknown;  // a start has checked the installed engine

// The engine download's target, under globalmutex and changed only while no
// engine download is under way (its worker reads plug_enginesha256).
char plug_targetsha[65];
char plug_targeturl[PLUG_RELEASE_URL_MAX];
uint64_t plug_targetsize;  // atomic: the completion step reads it on the worker

const char *const plug_verdicts[] = {
    "accepted",
    "the description or its signature file is malformed",
    "it is signed by a key this plug-in does not know",
    "its signature does not verify",
    "its version is lower than one accepted before",
    "it names the accepted version with another digest",
    "it has expired",
    "it names an engine over plain HTTP while it came over HTTPS",
    "it names an engine larger than this plug-in takes",
    "the plug-in's built-in publisher keys cannot be read",
    "libcrypto is missing, so signatures cannot be checked",
};

int Plug_Refuse(int verdict, const plugrelease_t *release)
{
    if (release && release->version)
        Con_Printf("Release: refusing the release description of version %llu: %s\n",
                   static_cast<unsigned long long>(release->version), plug_verdicts[verdict]);
    else
        Con_Printf("Release: refusing the release description: %s\n", plug_verdicts[verdict]);
    return verdict;
}

// Reads what a fetch left in its memory pipe: at most size bytes; -1 when more.
long Plug_ReadBody(download_t *dl, char *out, size_t size)
{
    if (!dl->file)
        return -1;
    long have = 0;
    for (;;) {
        char scratch[1024];
        int got = dl->file->ReadBytes(dl->file, scratch, sizeof(scratch));
        if (got <= 0)
            return have;
        if (static_cast<size_t>(have) + static_cast<size_t>(got) > size)
            return -1;
        memcpy(out + have, scratch, static_cast<size_t>(got));
        have += got;
    }
}

int Plug_OpenState(int create)
{
    int missing;
    int statefd = Plug_OpenStateDirectory(-1, 0, &missing);
    if (statefd < 0 && missing && create) {
        int enginefd = Plug_OpenEngineDirectory(1, &missing);
        if (enginefd >= 0) {
            statefd = Plug_OpenStateDirectory(enginefd, 1, &missing);
            close(enginefd);
        }
    }
    return statefd;
}

void Plug_ReadStateNow(plugreleasestate_t *state)
{
    *state = {};
    int statefd = Plug_OpenState(0);
    if (statefd < 0)
        return;
    Sys_LockMutex(&plug_releasestatelock);
    Plug_ReadReleaseState(statefd, state);
    Sys_UnlockMutex(&plug_releasestatelock);
    close(statefd);
}

// Under globalmutex: the accepted release becomes the engine download's
// target, unless a download is under way.
void Plug_SetTarget(const plugreleasestate_t &state)
{
    if (Sys_AtomicLoad(&enginedownloadactive))
        return;
    if (state.hasaccepted) {
        Q_strncpyz(plug_targetsha, state.accepted.sha256, sizeof(plug_targetsha));
        Q_strncpyz(plug_targeturl, state.accepted.url, sizeof(plug_targeturl));
        Sys_AtomicStore(&plug_targetsize, state.accepted.size);
    } else {
        plug_targetsha[0] = 0;
        plug_targeturl[0] = 0;
        Sys_AtomicStore(&plug_targetsize, static_cast<uint64_t>(0));
    }
    plug_enginesha256 = plug_targetsha;
    plug_engineurl = plug_targeturl;
}

// Whether the accepted release is already on disk: the installed engine's
// seal names its digest (recorded as the installed release a moment later,
// by the start that checks it), or a verified download of it waits for its
// promotion. Only decides whether to fetch it; what runs is checked anew.
bool Plug_AlreadyHave(const plugreleasestate_t &state)
{
    if (state.hasinstalled && !strcmp(state.installedsha256, state.accepted.sha256))
        return true;
    int statefd = Plug_OpenState(0);
    if (statefd < 0)
        return false;
    char seal[256];
    char want[80];
    Q_snprintfz(want, sizeof(want), "kivseal1 %s ", state.accepted.sha256);
    bool sealed = Plug_ReadStateFile(statefd, plug_sealname, seal, sizeof(seal)) > 0 && !strncmp(seal, want, strlen(want));
    struct stat st;
    bool pending = fstatat(statefd, plug_pendingname, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & 07777) == 0500;
    close(statefd);
    return sealed || pending;
}

// The accepted release is not the installed one: it is fetched in the
// background when no engine download is under way.
void Plug_FollowRelease(const plugreleasestate_t &state)
{
    if (!state.hasaccepted || Plug_AlreadyHave(state))
        return;
    if (!globalmutex)
        return;
    Sys_LockMutex(globalmutex);
    // A download that failed and settled (one broken off keeps its file and
    // record) is collected here, so that the update goes on at once.
    download_t *failed = Sys_AtomicLoad(&enginedownloadactive);
    if (failed && Sys_AtomicLoad(&failed->status) == DLS_FAILED && Plug_DownloadSettled(failed))
        Sys_AtomicStore(&enginedownloadactive, static_cast<download_t *>(nullptr));
    else
        failed = nullptr;
    if (!Sys_AtomicLoad(&enginedownloadactive)) {
        Plug_SetTarget(state);
        Con_Printf("Release: fetching version %llu of the engine\n",
                   static_cast<unsigned long long>(state.accepted.version));
        Plug_StartEngineUpdate(0);
    }
    Sys_UnlockMutex(globalmutex);
    DL_Close(failed);  // joins its worker, which has ended
}

void Plug_SettleFetch(int outcome)
{
    Sys_AtomicStore(&plug_fetchoutcome, outcome);
    Sys_LockMutex(&plug_releaselock);
    plug_fetch.settled = true;
    Sys_UnlockMutex(&plug_releaselock);
    __atomic_fetch_add(&plug_fetchsettled, 1u, __ATOMIC_SEQ_CST);
    Plug_WakeEngineWaiters();
}

// On the signature fetch's worker: judges the pair and records an accepted
// release.
void Plug_SignatureEnded(download_t *dl)
{
    char sigtext[MINISIGN_SIGFILE_MAX];
    long siglen = Sys_AtomicLoad(&dl->status) == DLS_COMPLETE ? Plug_ReadBody(dl, sigtext, sizeof(sigtext)) : -1;
    if (siglen < 0) {
        Con_Printf("Release: the signature %s could not be fetched\n", dl->url);
        Plug_SettleFetch(FETCH_FAILED);
        return;
    }
    int statefd = Plug_OpenState(1);
    if (statefd < 0) {
        Con_Printf("Release: no state directory to record the release in\n");
        Plug_SettleFetch(FETCH_FAILED);
        return;
    }
    plugreleasestate_t state;
    Sys_LockMutex(&plug_releasestatelock);
    Plug_ReadReleaseState(statefd, &state);
    Sys_UnlockMutex(&plug_releasestatelock);
    plugrelease_t release;
    // Judged with no lock held (binding libcrypto takes its own lock). The
    // accepted release is written only by a fetch's worker, one fetch at a
    // time, so the state judged against still holds when it is recorded.
    // The record's text is written only by the description's worker, which
    // has ended before this fetch began.
    int verdict = Plug_JudgeRelease(plug_fetch.text, plug_fetch.textlen, sigtext, static_cast<size_t>(siglen),
                                    plug_releaseurl, &state, &release);
    if (verdict == PLUG_REL_ACCEPTED) {
        if (!state.hasaccepted || state.accepted.version != release.version)
            Con_Printf("Release: accepted version %llu of the engine\n",
                       static_cast<unsigned long long>(release.version));
        // Read again: a start may have recorded the installed release since.
        Sys_LockMutex(&plug_releasestatelock);
        Plug_ReadReleaseState(statefd, &state);
        state.hasaccepted = 1;
        state.accepted = release;
        Q_strncpyz(state.etag, plug_fetch.etag, sizeof(state.etag));
        Q_strncpyz(state.lastmodified, plug_fetch.lastmodified, sizeof(state.lastmodified));
        bool written = Plug_WriteReleaseState(statefd, &state);
        Sys_UnlockMutex(&plug_releasestatelock);
        if (!written)
            Con_Printf("Release: unable to record the accepted release\n");
    }
    close(statefd);
    if (verdict == PLUG_REL_ACCEPTED)
        Plug_FollowRelease(state);
    Plug_SettleFetch(verdict);
}

// On the description fetch's worker: keeps the body and fetches its
// signature, or settles an unchanged or failed fetch.
void Plug_DescriptionEnded(download_t *dl)
{
    if (Sys_AtomicLoad(&dl->status) == DLS_COMPLETE) {
        long len = Plug_ReadBody(dl, plug_fetch.text, PLUG_RELEASE_DESC_MAX);
        bool started = false;
        if (len >= 0) {
            plug_fetch.textlen = static_cast<size_t>(len);
            Q_strncpyz(plug_fetch.etag, dl->etag, sizeof(plug_fetch.etag));
            Q_strncpyz(plug_fetch.lastmodified, dl->lastmodified, sizeof(plug_fetch.lastmodified));
            char sigurl[PLUG_RELEASE_URL_MAX + 16];
            Q_snprintfz(sigurl, sizeof(sigurl), "%s.minisig", plug_releaseurl);
            Sys_LockMutex(&plug_releaselock);
            if (!plug_fetch.closing) {
                download_t *sig = DL_Create(sigurl, MINISIGN_SIGFILE_MAX);
                vfsstream_t *pipe = sig ? VFSPIPE_Open() : nullptr;
                if (pipe && DL_CreateThread(sig, pipe, Plug_SignatureEnded)) {
                    plug_fetch.sig = sig;
                    started = true;
                } else if (sig) {
                    DL_Close(sig);  // no worker: nothing to wait for
                }
            }
            Sys_UnlockMutex(&plug_releaselock);
        } else {
            Con_Printf("Release: the release description %s is larger than %d bytes\n", dl->url,
                       PLUG_RELEASE_DESC_MAX);
        }
        if (!started)
            Plug_SettleFetch(len >= 0 ? static_cast<int>(FETCH_FAILED) : static_cast<int>(PLUG_REL_MALFORMED));
        return;
    }
    if (dl->httpcode == 304) {
        plugreleasestate_t state;
        Plug_ReadStateNow(&state);
        Plug_FollowRelease(state);  // an update that broke off goes on
        Plug_SettleFetch(FETCH_UNCHANGED);
        return;
    }
    Con_Printf("Release: the release description %s could not be fetched\n", dl->url);
    Plug_SettleFetch(FETCH_FAILED);
}

// The fetch record's downloads, taken out when the fetch has settled (or at
// the close), to be closed with no lock held.
void Plug_TakeFetch(download_t **desc, download_t **sig, bool all)
{
    *desc = *sig = nullptr;
    if (plug_fetch.settled || all) {
        *desc = plug_fetch.desc;
        *sig = plug_fetch.sig;
        plug_fetch.desc = plug_fetch.sig = nullptr;
        plug_fetch.settled = false;
    }
}

// Starts a fetch of the description, under plug_releaselock, unless one is
// under way.
void Plug_StartFetch(const plugreleasestate_t &state)
{
    if (plug_fetch.desc || plug_fetch.closing)
        return;
    download_t *dl = DL_Create(plug_releaseurl, PLUG_RELEASE_DESC_MAX);
    vfsstream_t *pipe = dl ? VFSPIPE_Open() : nullptr;
    if (!pipe) {
        if (dl)
            DL_Close(dl);
        Con_Printf("Release: unable to fetch the release description %s\n", plug_releaseurl);
        return;
    }
    // Only what was accepted may be asked after: a description refused
    // before is asked for whole again.
    if (state.hasaccepted) {
        Q_strncpyz(dl->ifnonematch, state.etag, sizeof(dl->ifnonematch));
        Q_strncpyz(dl->ifmodifiedsince, state.lastmodified, sizeof(dl->ifmodifiedsince));
    }
    plug_fetch.textlen = 0;
    plug_fetch.settled = false;
    if (DL_CreateThread(dl, pipe, Plug_DescriptionEnded))
        plug_fetch.desc = dl;
    else
        DL_Close(dl);
}

}  // namespace

int Plug_ReleaseMode(void)
{
    return plug_enginepubkeys && plug_enginepubkeys[0];
}

int Plug_JudgeRelease(const char *desc, size_t desclen, const char *sigfile, size_t siglen, const char *baseurl,
                      const plugreleasestate_t *state, plugrelease_t *release)
{
    *release = {};
    minisignkey_t keys[PLUG_RELEASE_MAX_KEYS];
    int count = Minisign_ParseKeys(plug_enginepubkeys, keys, PLUG_RELEASE_MAX_KEYS);
    if (count <= 0)
        return Plug_Refuse(PLUG_REL_NOKEYS, nullptr);
    minisignsig_t sig;
    if (!Minisign_ParseSignature(sigfile, siglen, &sig))
        return Plug_Refuse(PLUG_REL_MALFORMED, nullptr);
    switch (Plug_VerifySignature(&sig, keys, count, desc, desclen)) {
    case PLUG_SIG_VALID:
        break;
    case PLUG_SIG_UNKNOWNKEY:
        return Plug_Refuse(PLUG_REL_UNKNOWNKEY, nullptr);
    case PLUG_SIG_NOLIBRARY:
        return Plug_Refuse(PLUG_REL_NOLIBRARY, nullptr);
    default:
        return Plug_Refuse(PLUG_REL_BADSIG, nullptr);
    }
    plugrelease_t parsed;
    if (!Plug_ParseRelease(desc, desclen, &parsed))
        return Plug_Refuse(PLUG_REL_MALFORMED, nullptr);
    char resolved[PLUG_RELEASE_URL_MAX];
    if (!Plug_ResolveReleaseUrl(baseurl, parsed.url, resolved, sizeof(resolved)))
        return Plug_Refuse(PLUG_REL_MALFORMED, &parsed);
    Q_strncpyz(parsed.url, resolved, sizeof(parsed.url));
    if (!strncasecmp(baseurl, "https://", 8) && strncasecmp(parsed.url, "https://", 8))
        return Plug_Refuse(PLUG_REL_INSECURE, &parsed);
    if (parsed.size > KIV_ENGINE_MAX_BYTES)
        return Plug_Refuse(PLUG_REL_TOOLARGE, &parsed);
    if (state && state->hasaccepted) {
        if (parsed.version < state->accepted.version)
            return Plug_Refuse(PLUG_REL_ROLLBACK, &parsed);
        if (parsed.version == state->accepted.version &&
            (strcmp(parsed.sha256, state->accepted.sha256) || parsed.size != state->accepted.size))
            return Plug_Refuse(PLUG_REL_REDIGEST, &parsed);
    }
    if (parsed.expires <= plug_releaseclock())
        return Plug_Refuse(PLUG_REL_EXPIRED, &parsed);
    *release = parsed;
    return PLUG_REL_ACCEPTED;
}

void Plug_ReleaseBeginLookup(void)
{
    plugreleasestate_t state;
    Plug_ReadStateNow(&state);
    if (!globalmutex)
        return;
    Sys_LockMutex(globalmutex);
    Plug_SetTarget(state);
    Sys_UnlockMutex(globalmutex);
}

void Plug_ReleaseFetch(void)
{
    if (!Plug_ReleaseMode())
        return;
    plugreleasestate_t state;
    Plug_ReadStateNow(&state);
    download_t *desc, *sig;
    Sys_LockMutex(&plug_releaselock);
    Plug_TakeFetch(&desc, &sig, false);
    Plug_StartFetch(state);
    Sys_UnlockMutex(&plug_releaselock);
    DL_Close(sig);
    DL_Close(desc);
}

int Plug_ReleaseHasTarget(void)
{
    return plug_enginesha256 == plug_targetsha && plug_targetsha[0];
}

uint64_t Plug_ReleaseTargetSize(void)
{
    return Plug_ReleaseMode() && plug_enginesha256 == plug_targetsha ? Sys_AtomicLoad(&plug_targetsize) : 0;
}

int Plug_ReleaseSizeMatches(int64_t length)
{
    uint64_t want = Plug_ReleaseTargetSize();
    if (!want || length < 0 || static_cast<uint64_t>(length) == want)
        return 1;
    Con_Printf("Engine download refused: it is %lld bytes, its release description says %llu\n",
               static_cast<long long>(length), static_cast<unsigned long long>(want));
    return 0;
}

int Plug_ReleaseBodyTooLong(int httpcode)
{
    uint64_t want = Plug_ReleaseTargetSize();
    if (!want || httpcode != 413)
        return 0;
    Con_Printf("Engine download refused: it is longer than the %llu bytes its release description says\n",
               static_cast<unsigned long long>(want));
    return 1;
}

int Plug_ReleaseAllows(int fd, const struct stat &st, int statefd, const char *path, int *security)
{
    *security = 0;
    plugreleasestate_t state = {};
    if (statefd >= 0) {
        Sys_LockMutex(&plug_releasestatelock);
        Plug_ReadReleaseState(statefd, &state);
        Sys_UnlockMutex(&plug_releasestatelock);
    }
    struct candidate_t {
        uint64_t version;
        const char *sha;
    } candidates[2];
    int count = 0;
    if (state.hasaccepted)
        candidates[count++] = {state.accepted.version, state.accepted.sha256};
    if (state.hasinstalled && (!state.hasaccepted || strcmp(state.installedsha256, state.accepted.sha256)))
        candidates[count++] = {state.installedversion, state.installedsha256};
    int match = -1;
    for (int i = 0; i < count && match < 0; i++) {
        if (Plug_EngineSealedAs(st, statefd, candidates[i].sha))
            match = i;
    }
    if (match < 0 && count) {
        // Hashed once, whichever release it turns out to be.
        Con_Printf("Checking the engine %s\n", path);
        sha256ctx_t sha;
        Digest_Sha256Init(&sha);
        uint8_t digest[SHA256_DIGEST_SIZE];
        if (Plug_HashDescriptor(fd, -1, &sha, nullptr) == st.st_size) {
            Digest_Sha256Final(&sha, digest);
            for (int i = 0; i < count && match < 0; i++) {
                uint8_t want[SHA256_DIGEST_SIZE];
                if (Digest_Sha256FromHex(candidates[i].sha, want) && !memcmp(want, digest, sizeof(want)))
                    match = i;
            }
            if (match >= 0 && statefd >= 0)
                Plug_SealEngine(statefd, st, candidates[match].sha);
        }
    }
    Sys_AtomicStore(&plug_installedversion, static_cast<uint64_t>(0));
    if (match < 0) {
        Sys_AtomicStore(&plug_installedknown, 1);
        Con_Printf("Engine %s is not a release this plug-in has verified\n", path);
        return 0;
    }
    uint64_t version = candidates[match].version;
    Sys_AtomicStore(&plug_installedversion, version);
    Sys_AtomicStore(&plug_installedknown, 1);
    if (state.hasaccepted && version < state.accepted.minimum) {
        *security = 1;
        Con_Printf("Engine %s is version %llu, below the minimum version %llu still allowed; updating it\n", path,
                   static_cast<unsigned long long>(version), static_cast<unsigned long long>(state.accepted.minimum));
        return 0;
    }
    if (!state.hasinstalled || state.installedversion != version || strcmp(state.installedsha256, candidates[match].sha)) {
        // Recorded under the lock against the state as it is now: the
        // fetch's worker may have accepted a release meanwhile.
        char sha[65];
        Q_strncpyz(sha, candidates[match].sha, sizeof(sha));
        Sys_LockMutex(&plug_releasestatelock);
        plugreleasestate_t now;
        Plug_ReadReleaseState(statefd, &now);
        now.hasinstalled = 1;
        now.installedversion = version;
        Q_strncpyz(now.installedsha256, sha, sizeof(now.installedsha256));
        Plug_WriteReleaseState(statefd, &now);
        Sys_UnlockMutex(&plug_releasestatelock);
    }
    return 1;
}

int Plug_WaitForRelease(pluginctx_t *ctx)
{
    Plug_SetStatus(ctx, "Looking up the game engine's release.");
    Plug_Notify(ctx);
    Plug_ReleaseFetch();
    for (;;) {
        if (Plug_StopAsked(ctx)) {
            Sys_AtomicStore(&ctx->running, 0);
            return 0;
        }
        unsigned int seen = Sys_AtomicLoad(&plug_fetchsettled);
        if (Sys_AtomicLoad(&enginedownloadactive))
            return 1;
        Sys_LockMutex(&plug_releaselock);
        bool ended = !plug_fetch.desc || plug_fetch.settled;
        Sys_UnlockMutex(&plug_releaselock);
        if (ended) {
            if (Sys_AtomicLoad(&enginedownloadactive))
                return 1;
            int outcome = Sys_AtomicLoad(&plug_fetchoutcome);
            ctx->runfailure = PLUG_END_DOWNLOADFAILED;
            Plug_SetStatus(ctx, outcome >= PLUG_REL_MALFORMED
                                    ? "Engine release refused: its description could not be trusted, and nothing was run."
                                    : "Engine download failed. Try later, or fix internet connection.");
            Sys_AtomicStore(&ctx->running, 0);
            Plug_Notify(ctx);
            return 0;
        }
        Plug_AwaitEngineCount(ctx, &plug_fetchsettled, seen, plug_downloadpoll);
    }
}

void Plug_ReleaseDownloadEnded(int verified)
{
    if (!verified || !Plug_ReleaseMode())
        return;
    __atomic_fetch_add(&plug_updatesready, 1u, __ATOMIC_SEQ_CST);
    // Every running page hears it at its read loop's next wake.
    Plug_ReleaseWakeListeners();
}

void Plug_ReleaseNoticeUpdate(pluginctx_t *ctx)
{
    unsigned int ready = Sys_AtomicLoad(&plug_updatesready);
    if (ready == ctx->releaseseen)
        return;
    ctx->releaseseen = ready;
    Plug_SetStatus(ctx, "The game engine was updated; it will be used the next time you start.");
    Plug_Notify(ctx);
}

unsigned int Plug_ReleaseUpdatesReady(void)
{
    return Sys_AtomicLoad(&plug_updatesready);
}

uint64_t Plug_ReleaseInstalledVersion(void)
{
    if (Sys_AtomicLoad(&plug_installedknown))
        return Sys_AtomicLoad(&plug_installedversion);
    if (!Plug_ReleaseMode())
        return 0;
    // No start has checked the engine yet: the state file and the seal tell,
    // with no hashing and no network. An engine that is not sealed as the
    // release recorded for it reads 0 until a start has checked it.
    int missing;
    int enginefd = Plug_OpenEngineDirectory(0, &missing);
    if (enginefd < 0)
        return 0;
    uint64_t version = 0;
    struct stat st;
    int statefd = Plug_OpenStateDirectory(enginefd, 0, &missing);
    if (statefd >= 0 && fstatat(enginefd, plug_installedname, &st, 0) == 0) {
        plugreleasestate_t state;
        Sys_LockMutex(&plug_releasestatelock);
        Plug_ReadReleaseState(statefd, &state);
        Sys_UnlockMutex(&plug_releasestatelock);
        if (state.hasaccepted && Plug_EngineSealedAs(st, statefd, state.accepted.sha256))
            version = state.accepted.version;
        else if (state.hasinstalled && Plug_EngineSealedAs(st, statefd, state.installedsha256))
            version = state.installedversion;
    }
    if (statefd >= 0)
        close(statefd);
    close(enginefd);
    return version;
}

void Plug_ReleaseClose(void)
{
    download_t *desc, *sig;
    Sys_LockMutex(&plug_releaselock);
    plug_fetch.closing = true;
    Plug_TakeFetch(&desc, &sig, true);
    Sys_UnlockMutex(&plug_releaselock);
    // The description's worker may start the signature's until it sees
    // closing: it is joined first, then whatever it started.
    DL_Close(desc);
    Sys_LockMutex(&plug_releaselock);
    download_t *late = plug_fetch.sig;
    plug_fetch.sig = nullptr;
    plug_fetch.closing = false;
    Sys_UnlockMutex(&plug_releaselock);
    DL_Close(sig);
    DL_Close(late);
    Sys_AtomicStore(&plug_installedknown, 0);  // a plug-in loaded again reads it from the state anew
}
