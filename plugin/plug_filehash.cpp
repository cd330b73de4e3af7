#include "plugin/plug_filehash.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/sys_atomic.h"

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
