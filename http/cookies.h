// The process-wide cookie store: cookies servers set, sent back on later
// requests to the same server text with the same secure flag.
#pragma once

#include <cstddef>

typedef struct cookierec_s {
    struct cookierec_s *next;  // the next (older) cookie
    char *host;                // the server text the cookie came from
    int secure;                // the secure flag of the connection it came over
    char *name;                // may be empty
    char *value;               // never empty
} cookierec_t;

// Newest first; guarded by com_resourcemutex.
extern cookierec_t *cookies;
extern void *com_resourcemutex;

// Stores, replaces or (with a null or empty value) deletes one cookie.
void Cookie_Feed(const char *host, int secure, const char *name, const char *value);
// Parses the value of one Set-Cookie header, [start, end), inside a writable
// buffer: the byte after the name and the byte at the pair's end (possibly
// *end itself) are overwritten with terminators.
void Cookie_Parse(const char *host, int secure, char *start, char *end);
// Writes this server's "Cookie: ...\r\n" line into buffer, or the empty text.
void Cookie_Regurgitate(const char *host, int secure, char *buffer, size_t buffersize);
// Frees every cookie. Takes no lock: only while no download is active.
void Cookie_Monster(void);
