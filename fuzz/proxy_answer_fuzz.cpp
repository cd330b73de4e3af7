// Arbitrary bytes as a browser's proxy answer, as a proxy URL from the
// environment and as a no_proxy list. Whatever the readers take, what they
// give must be safe to send: a proxy's "host:port" that holds only host
// bytes and a port in range, credentials that are base64 and nothing else,
// never more routes than asked for.
//
// Input: one byte choosing the route bound (1 to 8), then the text, given to
// all three readers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/proxy.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void CheckRoute(const proxyroute_t &r)
{
    if (r.direct) {
        Check(!r.hostport[0] && !r.auth[0]);
        return;
    }
    size_t len = strnlen(r.hostport, sizeof(r.hostport));
    Check(len > 0 && len < sizeof(r.hostport));
    const char *colon = strrchr(r.hostport, ':');
    Check(colon && colon > r.hostport);
    char *end;
    long port = strtol(colon + 1, &end, 10);
    Check(*end == 0 && port >= 1 && port <= 65535);
    for (const char *c = r.hostport; c < colon; c++) {
        unsigned char b = static_cast<unsigned char>(*c);
        Check((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || strchr("-._~:%[]", b));
    }
    // A colon in the host only inside brackets.
    if (r.hostport[0] != '[')
        Check(memchr(r.hostport, ':', static_cast<size_t>(colon - r.hostport)) == nullptr);
    size_t authlen = strnlen(r.auth, sizeof(r.auth));
    Check(authlen < sizeof(r.auth) && authlen % 4 == 0);
    for (size_t i = 0; i < authlen; i++) {
        unsigned char b = static_cast<unsigned char>(r.auth[i]);
        Check((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || strchr("+/=", b));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4 * PROXY_TEXT_SIZE)
        return 0;
    int max = 1 + data[0] % PROXY_MAX_ROUTES;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.c_str();  // the readers take terminated texts

    proxyroute_t routes[PROXY_MAX_ROUTES + 1];
    memset(&routes[max], 0x5a, sizeof(routes[max]));
    int skipped = -1;
    int count = Proxy_ParseAnswer(text.c_str(), routes, max, &skipped);
    Check(count >= 0 && count <= max && skipped >= 0);
    for (int i = 0; i < count; i++)
        CheckRoute(routes[i]);
    Check(static_cast<unsigned char>(routes[max].hostport[0]) == 0x5a);

    proxyroute_t route;
    if (Proxy_ParseUrl(text.c_str(), &route)) {
        Check(!route.direct);
        CheckRoute(route);
    }

    // The list against names and addresses taken from the text itself.
    size_t cut = text.find(' ');
    std::string host = cut == std::string::npos ? text : text.substr(cut + 1);
    if (host.size() < 256) {
        int exempt = Proxy_NoProxyMatches(text.c_str(), host.c_str());
        Check(exempt == 0 || exempt == 1);
        Check(Proxy_NoProxyMatches("*", host.c_str()) == 1);
    }
    return 0;
}
