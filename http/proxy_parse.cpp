// Reading proxy settings: the browser's answer for a URL and the proxy URLs
// of the environment. Both come from outside the plug-in (a PAC script, a
// user's shell), so every byte that reaches a request is checked here: a
// proxy's host text goes into a CONNECT line and a Host header, its
// credentials into a header of their own.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "http/proxy.h"
#include "sys/q_string.h"

namespace {

// The marks of host names and IP literals, as in a URL's server text.
bool Proxy_IsHostByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-._~:%", c);
}

bool Proxy_IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// [start, end) without its surrounding blanks.
void Proxy_Trim(const char **start, const char **end)
{
    while (*start < *end && Proxy_IsBlank(**start))
        (*start)++;
    while (*end > *start && Proxy_IsBlank((*end)[-1]))
        (*end)--;
}

// "host", "host:port", "[v6]" or "[v6]:port" in [s, end) to the route's
// "host:port" text. false for an empty or foreign byte, or a bad port.
bool Proxy_SetHostPort(const char *s, const char *end, int defaultport, proxyroute_t *route)
{
    const char *host = s, *hostend, *port = nullptr;
    bool bracketed = s < end && *s == '[';
    if (bracketed) {
        host = s + 1;
        hostend = static_cast<const char *>(memchr(host, ']', static_cast<size_t>(end - host)));
        if (!hostend)
            return false;
        if (hostend + 1 < end) {
            if (hostend[1] != ':')
                return false;
            port = hostend + 2;
        }
    } else {
        hostend = static_cast<const char *>(memchr(s, ':', static_cast<size_t>(end - s)));
        if (hostend)
            port = hostend + 1;
        else
            hostend = end;
    }
    size_t hostlen = static_cast<size_t>(hostend - host);
    if (!hostlen || hostlen > PROXY_HOSTPORT_SIZE - 16)
        return false;
    for (const char *c = host; c < hostend; c++) {
        // A colon belongs only inside brackets.
        if (!Proxy_IsHostByte(static_cast<unsigned char>(*c)) || (*c == ':' && !bracketed))
            return false;
    }
    long portnumber = defaultport;
    if (port) {
        if (port == end || end - port > 5)
            return false;
        portnumber = 0;
        for (const char *c = port; c < end; c++) {
            if (*c < '0' || *c > '9')
                return false;
            portnumber = portnumber * 10 + (*c - '0');
        }
        if (portnumber < 1 || portnumber > 65535)
            return false;
    }
    snprintf(route->hostport, sizeof(route->hostport), "%s%.*s%s:%ld", bracketed ? "[" : "",
             static_cast<int>(hostlen), host, bracketed ? "]" : "", portnumber);
    return true;
}

// Percent-decodes [s, end) onto out at *len; false when it would not fit or
// decodes to a control byte (which would end the header line).
bool Proxy_Decode(const char *s, const char *end, char *out, size_t size, size_t *len)
{
    for (; s < end; s++) {
        int c = static_cast<unsigned char>(*s);
        if (c == '%' && end - s >= 3 && Q_HexValue(s[1]) >= 0 && Q_HexValue(s[2]) >= 0) {
            c = Q_HexValue(s[1]) * 16 + Q_HexValue(s[2]);
            s += 2;
        }
        if (c < 0x20 || c == 0x7f || *len + 1 >= size)
            return false;
        out[(*len)++] = static_cast<char>(c);
    }
    out[*len] = 0;
    return true;
}

// Base64 of len bytes into out; false when it would not fit.
bool Proxy_Base64(const unsigned char *in, size_t len, char *out, size_t size)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if ((len + 2) / 3 * 4 + 1 > size)
        return false;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        out[o++] = digits[(v >> 18) & 63];
        out[o++] = digits[(v >> 12) & 63];
        out[o++] = i + 1 < len ? digits[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? digits[v & 63] : '=';
    }
    out[o] = 0;
    return true;
}

// "user[:password]" in [s, end) to the route's Basic credentials.
bool Proxy_SetCredentials(const char *s, const char *end, proxyroute_t *route)
{
    char plain[PROXY_AUTH_SIZE / 4 * 3];
    size_t len = 0;
    const char *colon = static_cast<const char *>(memchr(s, ':', static_cast<size_t>(end - s)));
    if (!Proxy_Decode(s, colon ? colon : end, plain, sizeof(plain), &len))
        return false;
    // A colon in the user name would move the split between the two.
    if (memchr(plain, ':', len))
        return false;
    if (len + 1 >= sizeof(plain))
        return false;
    plain[len++] = ':';
    if (colon && !Proxy_Decode(colon + 1, end, plain, sizeof(plain), &len))
        return false;
    bool ok = Proxy_Base64(reinterpret_cast<unsigned char *>(plain), len, route->auth, sizeof(route->auth));
    memset(plain, 0, sizeof(plain));
    return ok;
}

// One entry of a browser's answer, [s, end), trimmed and not empty.
enum { ENTRY_ROUTE, ENTRY_SKIPPED };
int Proxy_ParseEntry(const char *s, const char *end, proxyroute_t *route)
{
    memset(route, 0, sizeof(*route));
    const char *word = s;
    while (s < end && !Proxy_IsBlank(*s))
        s++;
    size_t wordlen = static_cast<size_t>(s - word);
    const char *rest = s, *restend = end;
    Proxy_Trim(&rest, &restend);
    if (wordlen == 6 && !strncasecmp(word, "DIRECT", 6) && rest == restend) {
        route->direct = 1;
        return ENTRY_ROUTE;
    }
    bool http = (wordlen == 5 && !strncasecmp(word, "PROXY", 5)) || (wordlen == 4 && !strncasecmp(word, "HTTP", 4));
    if (http && rest < restend && Proxy_SetHostPort(rest, restend, 80, route))
        return ENTRY_ROUTE;
    return ENTRY_SKIPPED;
}

}  // namespace

int Proxy_ParseAnswer(const char *answer, proxyroute_t *routes, int max, int *skipped)
{
    int count = 0;
    *skipped = 0;
    const char *s = answer;
    while (*s) {
        const char *end = strchr(s, ';');
        if (!end)
            end = s + strlen(s);
        const char *entry = s, *entryend = end;
        Proxy_Trim(&entry, &entryend);
        if (entry < entryend) {
            proxyroute_t route;
            if (Proxy_ParseEntry(entry, entryend, &route) == ENTRY_SKIPPED)
                (*skipped)++;
            else if (count < max)
                routes[count++] = route;
        }
        s = *end ? end + 1 : end;
    }
    return count;
}

int Proxy_ParseUrl(const char *text, proxyroute_t *route)
{
    memset(route, 0, sizeof(*route));
    const char *s = text, *end = text + strlen(text);
    Proxy_Trim(&s, &end);
    const char *scheme = strstr(s, "://");
    if (scheme && scheme < end) {
        if (scheme - s != 4 || strncasecmp(s, "http", 4))
            return 0;
        s = scheme + 3;
    }
    // The authority ends at the path; a path means nothing for a proxy.
    const char *slash = s;
    while (slash < end && *slash != '/' && *slash != '?' && *slash != '#')
        slash++;
    end = slash;
    const char *at = nullptr;
    for (const char *c = s; c < end; c++) {
        if (*c == '@')
            at = c;
    }
    if (at) {
        if (!Proxy_SetCredentials(s, at, route))
            return 0;
        s = at + 1;
    }
    return Proxy_SetHostPort(s, end, 1080, route) ? 1 : 0;
}
