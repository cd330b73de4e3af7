/*
 * Turns an address text into a socket address in three steps: split it into host and service, ask
 * getaddrinfo, and copy out one of the results. The two converters at the end share this path and
 * differ only in their lookup flags. The split does not settle an ambiguous text; it asks for a
 * second lookup, made only if the first fails. No state is kept between calls.
 */
#include "http/net_addr.h"

#include <netinet/in.h>

#include <cstring>

#include "sys/q_string.h"

void NET_SplitAddress(const char *s, netsplit_t *split)
{
    split->lookups = 0;
    split->host[0] = 0;
    split->service = nullptr;
    if (!*s)
        return;
    if (*s == '[') {
        const char *close = strchr(s, ']');
        if (!close)
            return;
        size_t len = static_cast<size_t>(close - (s + 1));
        if (len > NET_HOST_SIZE - 1)
            len = NET_HOST_SIZE - 1;
        memcpy(split->host, s + 1, len);
        split->host[len] = 0;
        if (close[1] == ':')
            split->service = close + 2;
        split->lookups = 1;
        return;
    }
    // The last colon may belong to a bare IPv6 address: "fe80::1" splits into host "fe80:" and
    // service "1". Hence two lookups, the second with the whole text.
    const char *colon = strrchr(s, ':');
    if (colon) {
        size_t len = static_cast<size_t>(colon - s);
        if (len > NET_HOST_SIZE - 1)
            len = NET_HOST_SIZE - 1;
        memcpy(split->host, s, len);
        split->host[len] = 0;
        split->service = colon + 1;
        split->lookups = 2;
        return;
    }
    Q_strncpyz(split->host, s, NET_HOST_SIZE);
    split->lookups = 1;
}

int NET_PickAddress(const struct addrinfo *results, struct sockaddr_storage *out, int *family)
{
    const struct addrinfo *taken = nullptr;
    for (const struct addrinfo *ai = results; ai; ai = ai->ai_next) {
        // The length check bounds the copy below, which takes ai_addrlen bytes. An IPv4 result
        // ends the search; an IPv6 one is held in case no IPv4 follows.
        if (ai->ai_family == AF_INET && ai->ai_addrlen == sizeof(sockaddr_in)) {
            taken = ai;
            break;
        }
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen == sizeof(sockaddr_in6) && !taken)
            taken = ai;
    }
    if (!taken)
        return 0;
    memcpy(out, taken->ai_addr, taken->ai_addrlen);
    *family = taken->ai_family;
    return 1;
}

namespace {

// The lookup asks for datagram addresses of any family; the address found
// serves a stream connection unchanged.
struct addrinfo *NET_Lookup(const char *host, const char *service, int flags)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo *results = nullptr;
    if (getaddrinfo(host, service, &hints, &results) != 0)
        return nullptr;
    return results;
}

int NET_Resolve(const char *s, int defaultport, struct sockaddr_storage *out, int *family, int *addrlen, int flags)
{
    memset(out, 0, sizeof(*out));
    netsplit_t split;
    NET_SplitAddress(s, &split);
    if (split.lookups == 0)
        return 0;
    struct addrinfo *results = NET_Lookup(split.host, split.service, flags);
    // Passes s itself, since the host was cut at the colon. With no service the port comes back 0
    // and takes defaultport below.
    if (!results && split.lookups == 2)
        results = NET_Lookup(s, nullptr, flags);
    if (!results)
        return 0;
    int fam = 0;
    // The address is copied into out, so the list can be freed before found is tested.
    int found = NET_PickAddress(results, out, &fam);
    freeaddrinfo(results);
    if (!found)
        return 0;

    if (family)
        *family = fam;
    in_port_t *port = fam == AF_INET ? &reinterpret_cast<sockaddr_in *>(out)->sin_port
                                     : &reinterpret_cast<sockaddr_in6 *>(out)->sin6_port;
    // Zero is the same in either byte order, so no conversion is needed to test it. A port given
    // as 0 is also replaced by defaultport.
    if (*port == 0)
        *port = htons(static_cast<in_port_t>(defaultport));
    if (addrlen)
        *addrlen = fam == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    return 1;
}

}  // namespace

int NET_StringToSockaddr2(const char *s, int defaultport, struct sockaddr_storage *out, int *family,
                          int *addrlen)
{
    return NET_Resolve(s, defaultport, out, family, addrlen, 0);
}

int NET_NumericToSockaddr(const char *s, int defaultport, struct sockaddr_storage *out, int *family, int *addrlen)
{
    return NET_Resolve(s, defaultport, out, family, addrlen, AI_NUMERICHOST | AI_NUMERICSERV);
}
