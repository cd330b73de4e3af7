#include "plugin/plug_filehash.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

constexpr size_t PLUG_HASH_PIECE = 1 << 20;

}  // namespace

int64_t Plug_HashDescriptor(int fd, int64_t length, sha256ctx_t *sha, const int *keeprunning)
{
    auto *piece = static_cast<char *>(malloc(PLUG_HASH_PIECE));
    if (!piece)
        return -1;
    int64_t at = 0;
    while ((length < 0 || at < length) && (!keeprunning || Sys_AtomicLoad(keeprunning))) {
        size_t want = PLUG_HASH_PIECE;
        if (length >= 0 && static_cast<uint64_t>(length - at) < want)
            want = static_cast<size_t>(length - at);
        ssize_t got = pread(fd, piece, want, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            at = -1;
            break;
        }
        if (got == 0)
            break;
        Digest_Sha256Update(sha, piece, static_cast<size_t>(got));
        at += got;
    }
    free(piece);
    return at;
}

int Plug_DescriptorHasDigest(int fd, int64_t size, const uint8_t expected[SHA256_DIGEST_SIZE],
                             const int *keeprunning)
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    // Hashed to its end: a file that grew or shrank since it was described
    // fails.
    int64_t hashed = Plug_HashDescriptor(fd, -1, &sha, keeprunning);
    uint8_t digest[SHA256_DIGEST_SIZE];
    Digest_Sha256Final(&sha, digest);
    return hashed == size && !memcmp(digest, expected, SHA256_DIGEST_SIZE);
}

// The follower. Policy: one thread per file, started by the writer's first
// word, reads only what the writer has said is there, in whole pieces while
// the body arrives (so a small body is read once it has ended) and to the
// file's end once it has, where a file that grew or shrank shows. Its hash
// context is its own; the lock (a leaf) guards only the words between the
// two sides: the writer's end and generation, the end of writing, the stop,
// and the outcome. A restart bumps the generation; a piece read under an
// older one is dropped. Nothing is held across a read, a hash or a join.
struct plugfilehash_t {
    int fd;
    condvar_t *cond;
    void *thread;
    // Guarded by cond's lock:
    int64_t end;          // the writer's end: bytes 0 to end are in the file
    int64_t wakeat;       // the end at which the waiting thread wants waking
    unsigned generation;  // bumped by a restart
    bool ended;           // no more writes: hash to the file's end
    bool stop;            // the stream is closing
    const int *keeprunning;
    int outcome;  // -1 while under way, then one of PLUG_FILEHASH_*
    int error;
    int64_t hashed;
    uint8_t digest[SHA256_DIGEST_SIZE];
};

namespace {

bool Plug_FileHashStopped(const plugfilehash_t *h)
{
    return h->stop || (h->keeprunning && !Sys_AtomicLoad(h->keeprunning));
}

void Plug_FileHashRun(plugfilehash_t *h)
{
    auto *piece = static_cast<char *>(malloc(PLUG_HASH_PIECE));
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    int64_t at = 0;
    int error = piece ? 0 : ENOMEM;
    bool starved = false;  // the file ended before the writer's end
    Sys_LockConditional(h->cond);
    unsigned generation = h->generation;
    int outcome = -1;
    for (;;) {
        // Waits, under the lock, for a piece to read or a word to act on.
        for (;;) {
            if (Plug_FileHashStopped(h)) {
                outcome = PLUG_FILEHASH_STOPPED;
                break;
            }
            if (h->generation != generation) {
                generation = h->generation;
                Digest_Sha256Init(&sha);
                at = 0;
                error = piece ? 0 : ENOMEM;
                starved = false;
            }
            if (error && h->ended) {
                outcome = PLUG_FILEHASH_FAILED;
                break;
            }
            if ((!error && !starved && h->end - at >= static_cast<int64_t>(PLUG_HASH_PIECE)) ||
                (!error && h->ended))
                break;
            h->wakeat = at + static_cast<int64_t>(PLUG_HASH_PIECE);
            Sys_ConditionWait(h->cond);
        }
        if (outcome >= 0)
            break;
        size_t want = PLUG_HASH_PIECE;
        if (!h->ended && static_cast<uint64_t>(h->end - at) < want)
            want = static_cast<size_t>(h->end - at);
        Sys_UnlockConditional(h->cond);
        ssize_t got = pread(h->fd, piece, want, at);
        int readerror = got < 0 ? errno : 0;
        Sys_LockConditional(h->cond);
        if (h->generation != generation || readerror == EINTR)
            continue;  // read before a restart, or interrupted: read anew
        if (got < 0) {
            error = readerror;
        } else if (got == 0) {
            if (h->ended) {
                outcome = PLUG_FILEHASH_DONE;
                break;
            }
            starved = true;  // shorter than written: told at the end
        } else {
            Sys_UnlockConditional(h->cond);
            Digest_Sha256Update(&sha, piece, static_cast<size_t>(got));
            at += got;
            Sys_LockConditional(h->cond);
        }
    }
    h->outcome = outcome;
    h->error = error;
    h->hashed = at;
    if (outcome == PLUG_FILEHASH_DONE)
        Digest_Sha256Final(&sha, h->digest);
    Sys_ConditionBroadcast(h->cond);
    Sys_UnlockConditional(h->cond);
    free(piece);
}

int Plug_FileHashThread(void *arg)
{
    Plug_FileHashRun(static_cast<plugfilehash_t *>(arg));
    return 0;
}

}  // namespace

plugfilehash_t *Plug_FileHashCreate(int fd)
{
    auto *h = static_cast<plugfilehash_t *>(calloc(1, sizeof(plugfilehash_t)));
    if (!h)
        return nullptr;
    h->cond = Sys_CreateConditional(SYS_LOCK_FILEHASH);
    if (!h->cond) {
        free(h);
        return nullptr;
    }
    h->fd = fd;
    h->outcome = -1;
    return h;
}

void Plug_FileHashWritten(plugfilehash_t *h, int64_t end)
{
    Sys_LockConditional(h->cond);
    h->end = end;
    bool wake = end >= h->wakeat;
    if (wake)
        Sys_ConditionSignal(h->cond);
    Sys_UnlockConditional(h->cond);
    // Only the writer starts the thread, so this read needs no lock. A
    // thread that cannot be had leaves the hash to Plug_FileHashFinish.
    if (!h->thread)
        h->thread = Sys_CreateThread("enginehash", Plug_FileHashThread, h, 0, 0);
}

void Plug_FileHashRestart(plugfilehash_t *h)
{
    Sys_LockConditional(h->cond);
    h->generation++;
    h->end = 0;
    Sys_ConditionSignal(h->cond);
    Sys_UnlockConditional(h->cond);
}

int Plug_FileHashFinish(plugfilehash_t *h, const int *keeprunning, uint8_t digest[SHA256_DIGEST_SIZE],
                        int64_t *hashed)
{
    Sys_LockConditional(h->cond);
    h->ended = true;
    h->keeprunning = keeprunning;
    Sys_ConditionSignal(h->cond);
    Sys_UnlockConditional(h->cond);
    if (!h->thread)
        Plug_FileHashRun(h);  // nothing written yet, or no thread to be had
    Sys_LockConditional(h->cond);
    // The thread checks *keeprunning between pieces; a stop reaches this
    // wait as its outcome.
    while (h->outcome < 0)
        Sys_ConditionWait(h->cond);
    int outcome = h->outcome;
    if (outcome == PLUG_FILEHASH_DONE) {
        memcpy(digest, h->digest, SHA256_DIGEST_SIZE);
        *hashed = h->hashed;
    }
    errno = h->error;
    Sys_UnlockConditional(h->cond);
    return outcome;
}

void Plug_FileHashClose(plugfilehash_t *h)
{
    if (!h)
        return;
    Sys_LockConditional(h->cond);
    h->stop = true;
    Sys_ConditionSignal(h->cond);
    Sys_UnlockConditional(h->cond);
    if (h->thread)
        Sys_WaitOnThread(h->thread);
    Sys_DestroyConditional(h->cond);
    free(h);
}
