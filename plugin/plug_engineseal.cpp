/*
 * Answers whether an engine file has the expected digest without hashing it each time.
 * Plug_EngineHasDigest describes the opened file in one text line and compares that with the
 * stored seal; equality settles it. Otherwise the file is hashed, and a match writes a new seal. A
 * missing or unreadable seal therefore costs time but never changes the verdict.
 */
#include "plugin/plug_engineseal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/plug_sha256.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

namespace {

// The seal is compared as a whole with the line made from the file's
// present state, so nothing of it is ever parsed.
constexpr int PLUG_SEAL_SIZE = 256;

// The digest is part of the line, so expecting another digest also voids the seal. Nanoseconds are
// padded to nine digits: 12 s and 5 ns print as 12.000000005.
void Plug_SealLine(char *line, int size, const struct stat &st, const char *hexdigest)
{
    Q_snprintfz(line, size, "kivseal1 %s %llu %llu %lld %lld.%09ld %lld.%09ld\n", hexdigest,
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

bool Plug_SealMatches(const char *sealpath, const char *expected)
{
    // O_NONBLOCK keeps the open from waiting for a writer should the name belong to a FIFO.
    int fd = open(sealpath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char seal[PLUG_SEAL_SIZE + 1];
    ssize_t got = read(fd, seal, PLUG_SEAL_SIZE);
    close(fd);
    if (got <= 0)
        return false;
    seal[got] = 0;
    return !strcmp(seal, expected);
}

// Hashes the open file to its end.
bool Plug_HashFile(int fd, uint8_t digest[SHA256_DIGEST_SIZE])
{
    constexpr size_t piecesize = 65536;
    auto *piece = static_cast<char *>(malloc(piecesize));
    if (!piece)
        return false;
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, piece, piecesize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Only a clean end of file counts; after a read error the digest covers part of the
            // file and must not be used.
            ok = got == 0;
            break;
        }
        Digest_Sha256Update(&sha, piece, static_cast<size_t>(got));
    }
    free(piece);
    Digest_Sha256Final(&sha, digest);
    return ok;
}

}  // namespace

void Plug_SealEngine(const char *sealpath, const struct stat &st, const char *hexdigest)
{
    char line[PLUG_SEAL_SIZE];
    Plug_SealLine(line, sizeof(line), st, hexdigest);
    unlink(sealpath);
    int fd = open(sealpath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;  // the engine is only hashed again next time
    size_t len = strlen(line);
    // A seal cut short is removed again.
    bool ok = write(fd, line, len) == static_cast<ssize_t>(len);
    if (close(fd) != 0 || !ok)
        unlink(sealpath);
}

int Plug_EngineHasDigest(const char *path, const char *sealpath, const char *hexdigest)
{
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (!Digest_Sha256FromHex(hexdigest, expected))
        return 0;
    // State and content are both taken through this one descriptor, so they describe the same file
    // even if path is replaced meanwhile.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    char line[PLUG_SEAL_SIZE];
    Plug_SealLine(line, sizeof(line), st, hexdigest);
    if (Plug_SealMatches(sealpath, line)) {
        close(fd);
        return 1;
    }
    Con_Printf("Checking the engine %s\n", path);
    uint8_t digest[SHA256_DIGEST_SIZE];
    // The digest is compared only when the whole file was read.
    bool same = Plug_HashFile(fd, digest) && !memcmp(digest, expected, sizeof(digest));
    // The seal describes the file as it was hashed: changed meanwhile, it
    // no longer matches, and the next start hashes again.
    if (same)
        Plug_SealEngine(sealpath, st, hexdigest);
    close(fd);
    return same;
}
