#include "plugin/plug_engineseal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "plugin/plug_durable.h"
#include "plugin/plug_enginenames.h"
#include "plugin/plug_filehash.h"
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

// One small read of the seal.
bool Plug_SealMatches(int statefd, const char *expected)
{
    int fd = openat(statefd, plug_sealname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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

}  // namespace

void Plug_SealEngine(int statefd, const struct stat &st, const char *hexdigest)
{
    char line[PLUG_SEAL_SIZE];
    Plug_SealLine(line, sizeof(line), st, hexdigest);
    // A seal that cannot be written leaves the engine to be hashed again
    // next time; a crash while it is written leaves the old one or none.
    if (!Plug_WriteDurably(statefd, plug_sealname, line, strlen(line), 0600))
        unlinkat(statefd, plug_sealname, 0);
}

int Plug_EngineSealedAs(const struct stat &st, int statefd, const char *hexdigest)
{
    char line[PLUG_SEAL_SIZE];
    Plug_SealLine(line, sizeof(line), st, hexdigest);
    return statefd >= 0 && Plug_SealMatches(statefd, line);
}

void Plug_DropSeal(int statefd)
{
    unlinkat(statefd, plug_sealname, 0);
}

int Plug_EngineHasDigest(int fd, const struct stat &st, int statefd, const char *hexdigest, const char *path)
{
    uint8_t expected[SHA256_DIGEST_SIZE];
    if (!Digest_Sha256FromHex(hexdigest, expected))
        return 0;
    char line[PLUG_SEAL_SIZE];
    Plug_SealLine(line, sizeof(line), st, hexdigest);
    if (statefd >= 0 && Plug_SealMatches(statefd, line))
        return 1;
    Con_Printf("Checking the engine %s\n", path);
    int same = Plug_DescriptorHasDigest(fd, static_cast<int64_t>(st.st_size), expected, nullptr);
    // The seal describes the file as it was before it was hashed: changed
    // meanwhile, it no longer matches, and the next start hashes again.
    if (same && statefd >= 0)
        Plug_SealEngine(statefd, st, hexdigest);
    return same;
}
