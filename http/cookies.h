// The process-wide cookie store: cookies servers set, sent back on later
// requests to the same server text with the same secure flag.
#pragma once

#include <cstddef>
#include <cstdint>

// Bounds of the store, those browsers keep (and the least a user agent should
// keep: 50 per host, 3000 in all, 4096 bytes each). A server, or a page that
// points downloads at many servers, may set cookies at will; with these the
// store stays below 13 MiB, and the oldest cookies make room for new ones.
#define COOKIE_MAX_PER_HOST 50
#define COOKIE_MAX_TOTAL 3000
// A cookie whose name and value together are longer is ignored, as browsers
// do: it would not fit a request's Cookie line next to any other.
#define COOKIE_MAX_SIZE 4096

typedef struct cookierec_s {
    struct cookierec_s *next;  // the next (older) cookie
    char *host;                // the server text the cookie came from
    int secure;                // the secure flag of the connection it came over
    char *name;                // may be empty
    char *value;               // never empty
    struct cookierec_s *prev;      // the next newer cookie; null for the newest
    struct cookierec_s *hostnext;  // the next older cookie of the same bucket
    uint32_t hosthash;             // the bucket's hash of host
} cookierec_t;

// Newest first; guarded by com_resourcemutex.
extern cookierec_t *cookies;
extern struct sys_mutex_s *com_resourcemutex;  // sys/sys_threads.h

// Stores, replaces or (with a null or empty value) deletes one cookie. A new
// cookie beyond a bound pushes out the oldest of its host, or of the store.
void Cookie_Feed(const char *host, int secure, const char *name, const char *value);
// Parses the value of one Set-Cookie header, [start, end), inside a writable
// buffer: the byte after the name and the byte at the pair's end (possibly
// *end itself) are overwritten with terminators.
void Cookie_Parse(const char *host, int secure, char *start, char *end);
// Writes this server's "Cookie: ...\r\n" line into buffer, or the empty text.
void Cookie_Regurgitate(const char *host, int secure, char *buffer, size_t buffersize);
// The number of cookies stored.
int Cookie_Count(void);
// Frees every cookie. Takes no lock: only while no download is active.
void Cookie_Monster(void);
