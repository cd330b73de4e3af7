// Address texts ("host", "host:port", "[v6]:port") to socket addresses.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

// Size of a host text handed to the resolver, terminator included.
#define NET_HOST_SIZE 256

// How an address text is to be looked up, without looking anything up.
typedef struct {
    int lookups;              // 0: nothing to look up; 1: host/service; 2: then the whole text
    char host[NET_HOST_SIZE]; // the host part (cut to 255 characters)
    const char *service;      // points into the text, or null for none
} netsplit_t;

void NET_SplitAddress(const char *s, netsplit_t *split);

// The address to use from a resolver's answer: the first IPv4 one, else the
// first IPv6 one. Returns 1 when one was found.
int NET_PickAddress(const struct addrinfo *results, struct sockaddr_storage *out, int *family);

// Resolves s into out (128 bytes); the port is defaultport when the text names
// none. family and addrlen may be null. Returns 1 when an address was found.
int NET_StringToSockaddr2(const char *s, int defaultport, struct sockaddr_storage *out, int *family,
                          int *addrlen);
// As NET_StringToSockaddr2 for numeric hosts and ports only, which need no
// resolver and never block: 0 for any text that would need a lookup.
int NET_NumericToSockaddr(const char *s, int defaultport, struct sockaddr_storage *out, int *family, int *addrlen);
