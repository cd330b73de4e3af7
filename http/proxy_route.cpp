// Choosing a download's route: the browser's answer when the front end gave
// one, else the environment variables curl reads, with curl's rules so that
// a network set up for curl (and the many programs that follow it) works
// here too. curl never reads HTTP_PROXY in upper case: a CGI program would
// take it from a request's "Proxy:" header.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "http/proxy.h"
#include "sys/con_log.h"
#include "sys/q_string.h"

namespace {

// The value of the first of the names that is set and not empty.
bool Proxy_Getenv(const char *lower, const char *upper, char *out, char *source)
{
    const char *tried[2] = {lower, upper};
    for (const char *name : tried) {
        const char *value = name ? getenv(name) : nullptr;
        if (value && *value) {
            Q_strncpyz(out, value, PROXY_TEXT_SIZE);
            Q_strncpyz(source, name, 16);
            return true;
        }
    }
    return false;
}

// An address and its length in bytes, for a CIDR match.
bool Proxy_ParseIp(const char *text, unsigned char *addr, int *bits)
{
    if (inet_pton(AF_INET, text, addr) == 1) {
        *bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text, addr) == 1) {
        *bits = 128;
        return true;
    }
    return false;
}

// host, an IP address, lies in entry "address[/prefix]".
bool Proxy_IpMatches(const unsigned char *host, int hostbits, const char *entry)
{
    char text[64];
    Q_strncpyz(text, entry, sizeof(text));
    int prefix = -1;
    if (char *slash = strchr(text, '/')) {
        *slash = 0;
        char *end;
        long n = strtol(slash + 1, &end, 10);
        if (end == slash + 1 || *end || n < 0)
            return false;
        prefix = static_cast<int>(n);
    }
    if (text[0] == '[') {
        size_t len = strlen(text);
        if (len < 2 || text[len - 1] != ']')
            return false;
        text[len - 1] = 0;
        memmove(text, text + 1, len - 1);
    }
    unsigned char addr[16];
    int bits;
    if (!Proxy_ParseIp(text, addr, &bits) || bits != hostbits)
        return false;
    if (prefix < 0 || prefix > bits)
        prefix = bits;
    int whole = prefix / 8, rest = prefix % 8;
    if (memcmp(addr, host, static_cast<size_t>(whole)))
        return false;
    if (!rest)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (addr[whole] & mask) == (host[whole] & mask);
}

// host, a name, is entry or one of its subdomains.
bool Proxy_NameMatches(const char *host, size_t hostlen, const char *entry)
{
    while (*entry == '.')
        entry++;
    size_t len = strlen(entry);
    while (len && entry[len - 1] == '.')
        len--;
    if (!len || len > hostlen)
        return false;
    if (strncasecmp(host + hostlen - len, entry, len))
        return false;
    return len == hostlen || host[hostlen - len - 1] == '.';
}

}  // namespace

int Proxy_NoProxyMatches(const char *noproxy, const char *host)
{
    char name[256];
    Q_strncpyz(name, host, sizeof(name));
    size_t hostlen = strlen(name);
    while (hostlen && name[hostlen - 1] == '.')
        name[--hostlen] = 0;
    unsigned char ip[16];
    int ipbits = 0;
    bool isip = Proxy_ParseIp(name, ip, &ipbits);

    const char *s = noproxy;
    while (*s) {
        while (*s == ',' || *s == ' ' || *s == '\t')
            s++;
        const char *end = s;
        while (*end && *end != ',' && *end != ' ' && *end != '\t')
            end++;
        size_t len = static_cast<size_t>(end - s);
        if (len && len < 256) {
            char entry[256];
            memcpy(entry, s, len);
            entry[len] = 0;
            if (!strcmp(entry, "*"))
                return 1;
            if (isip ? Proxy_IpMatches(ip, ipbits, entry) : Proxy_NameMatches(name, hostlen, entry))
                return 1;
        }
        s = end;
    }
    return 0;
}

void Proxy_FromEnvironment(dlproxies_t *p)
{
    memset(p, 0, sizeof(*p));
    char all[PROXY_TEXT_SIZE] = "", allsource[16] = "";
    Proxy_Getenv("all_proxy", "ALL_PROXY", all, allsource);
    if (!Proxy_Getenv("http_proxy", nullptr, p->httpproxy, p->httpsource) && all[0]) {
        Q_strncpyz(p->httpproxy, all, sizeof(p->httpproxy));
        Q_strncpyz(p->httpsource, allsource, sizeof(p->httpsource));
    }
    if (!Proxy_Getenv("https_proxy", "HTTPS_PROXY", p->httpsproxy, p->httpssource) && all[0]) {
        Q_strncpyz(p->httpsproxy, all, sizeof(p->httpsproxy));
        Q_strncpyz(p->httpssource, allsource, sizeof(p->httpssource));
    }
    char source[16];
    Proxy_Getenv("no_proxy", "NO_PROXY", p->noproxy, source);
}

int Proxy_Routes(const dlproxies_t *p, const char *host, int secure, proxyroute_t *routes, int max)
{
    if (max < 1)
        return 0;
    if (p && p->browser) {
        int skipped = 0;
        int count = Proxy_ParseAnswer(p->answer, routes, max, &skipped);
        if (count)
            return count;
        if (skipped) {
            Con_Printf("HTTP: the browser names only proxies this client cannot use (SOCKS or HTTPS ones)\n");
            return 0;
        }
        // An empty answer: nothing to go through.
        memset(&routes[0], 0, sizeof(routes[0]));
        routes[0].direct = 1;
        return 1;
    }
    const char *setting = p ? (secure ? p->httpsproxy : p->httpproxy) : "";
    if (!setting[0] || Proxy_NoProxyMatches(p->noproxy, host)) {
        memset(&routes[0], 0, sizeof(routes[0]));
        routes[0].direct = 1;
        return 1;
    }
    if (Proxy_ParseUrl(setting, &routes[0]))
        return 1;
    Con_Printf("HTTP: %s names no http:// proxy this client can use\n", secure ? p->httpssource : p->httpsource);
    return 0;
}
