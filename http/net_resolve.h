// Name lookups a download can walk away from.
#pragma once

#include <sys/socket.h>

typedef struct netlookup_s netlookup_t;

// Starts looking up an address text ("host", "host:port", "[v6]:port") on a
// resolver thread of its own; the port is defaultport when the text names
// none. Null when no thread could be started.
netlookup_t *NET_StartLookup(const char *address, int defaultport);
// Waits at most the given seconds for the answer. Returns 1 with the address
// in out (128 bytes), family and addrlen filled; -1 when nothing was found;
// 0 while the lookup is still running.
int NET_WaitLookup(netlookup_t *lookup, double seconds, struct sockaddr_storage *out, int *family, int *addrlen);
// The asker is done with the lookup, answered or not. Never waits: a lookup
// still running finishes on its own thread into memory nobody reads, and is
// freed once it has.
void NET_ReleaseLookup(netlookup_t *lookup);
// Resolver threads that have not ended yet.
int NET_LookupsRunning(void);
// Before the library may be unloaded: waits at most the given seconds for the
// running lookups, and if some are still running (a resolver that never
// answers), pins the library in memory so their threads never return into
// unmapped code. Returns the lookups left running.
int NET_ShutdownLookups(double seconds);
