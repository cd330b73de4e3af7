// What a URL may hold before it is put into a request, and taking it apart
// into the server text and the request target.
//
// A URL is copied into the request line and the Host header, so a byte that
// ends a line there (CR, LF) would let whoever chose the URL (a page's
// "splash" value, a server's Location) write requests of their own to any
// host and port. Such URLs are refused outright rather than repaired: a URL
// with control bytes has no meaning a page could want, and cleaning it
// silently would hide the attempt. Space and bytes above 0x7E in the path are
// percent-encoded, as browsers do, so that a picture named "a b.png" still
// loads; in the server text they are refused, since no host name holds them.
#include <strings.h>

#include <cstring>

#include "http/http_conn.h"
#include "sys/q_string.h"

namespace {

bool HTTP_IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Bytes a server text may hold: letters, digits and the few marks of host
// names, IP literals and ports ("-._~", "[]:", and "%" of a zone index).
bool HTTP_IsHostByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._~[]:%", c);
}

// The part of url after its scheme.
const char *HTTP_AfterScheme(const char *url)
{
    if (!strncasecmp(url, "https://", 8))
        return url + 8;
    if (!strncasecmp(url, "http://", 7))
        return url + 7;
    return url;
}

}  // namespace

int HTTP_UrlIsSafe(const char *url)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++) {
        if (HTTP_IsControl(*p))
            return 0;
    }
    const char *host = HTTP_AfterScheme(url);
    const char *end = strchr(host, '/');
    size_t hostlen = end ? static_cast<size_t>(end - host) : strlen(host);
    for (size_t i = 0; i < hostlen; i++) {
        if (!HTTP_IsHostByte(static_cast<unsigned char>(host[i])))
            return 0;
    }
    return 1;
}

void HTTP_SplitUrl(const char *url, char *hostport, int hostportsize, char *path, int pathsize)
{
    static const char hex[] = "0123456789ABCDEF";
    url = HTTP_AfterScheme(url);
    const char *slash = strchr(url, '/');
    size_t hostlen = slash ? static_cast<size_t>(slash - url) : strlen(url);
    if (hostlen > static_cast<size_t>(hostportsize) - 1)
        hostlen = static_cast<size_t>(hostportsize) - 1;
    memcpy(hostport, url, hostlen);
    hostport[hostlen] = 0;

    // The fragment names a place inside the resource; it is never sent.
    const char *src = slash ? slash : "/";
    int len = 0;
    for (; *src && *src != '#'; src++) {
        auto c = static_cast<unsigned char>(*src);
        bool encode = c <= 0x20 || c >= 0x7f;
        int need = encode ? 3 : 1;
        // Cut before a byte that does not fit whole, never inside "%XX".
        if (len + need > pathsize - 1)
            break;
        if (encode) {
            path[len++] = '%';
            path[len++] = hex[c >> 4];
            path[len++] = hex[c & 15];
        } else {
            path[len++] = static_cast<char>(c);
        }
    }
    path[len] = 0;
}
