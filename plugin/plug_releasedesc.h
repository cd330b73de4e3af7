// The release description: the small text file, signed by the publisher,
// that names the engine release to run.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest description read.
#define PLUG_RELEASE_DESC_MAX 4096
#define PLUG_RELEASE_URL_MAX 1024

struct plugrelease_t {
    uint64_t version;   // positive, only grows
    uint64_t minimum;   // the lowest version still allowed to run, at most version
    uint64_t size;      // the engine's bytes
    char sha256[65];    // lower-case hex
    int64_t expires;    // seconds since 1970 (UTC)
    char url[PLUG_RELEASE_URL_MAX];  // as written: resolve it with Plug_ResolveReleaseUrl
};

// Reads a description of len bytes (not NUL-terminated): lines of
// "name = value", blank lines and lines starting with '#' ignored, unknown
// names ignored. 1 when every known name is there exactly once and valid;
// 0 for a duplicate, a malformed line or value, a missing name, a NUL or
// more than PLUG_RELEASE_DESC_MAX bytes.
int Plug_ParseRelease(const char *text, size_t len, plugrelease_t *release);

// Reads "YYYY-MM-DDTHH:MM:SSZ" into seconds since 1970; 1 when valid.
int Plug_ParseUtcTime(const char *text, int64_t *seconds);

// The engine URL a description at base names: ref itself when it has a
// scheme, else resolved against base (an absolute path keeps base's scheme
// and host, a relative one replaces base's last segment). 0 when it does
// not fit or base has no scheme and host.
int Plug_ResolveReleaseUrl(const char *base, const char *ref, char *out, size_t size);
