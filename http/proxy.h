// Which way a download reaches its server: straight, or through an HTTP
// proxy. The browser's answer for a download wins; without one, the
// environment variables that curl reads decide.
#pragma once

#include <cstddef>

// The longest proxy setting kept (an answer, or one variable's value).
#define PROXY_TEXT_SIZE 1024
// "host:port" of a proxy, brackets of an IPv6 literal included.
#define PROXY_HOSTPORT_SIZE 272
// Basic credentials, base64 of "user:password"; longer ones are refused.
#define PROXY_AUTH_SIZE 704
// Routes tried for one connection, in order; the browser's longer lists are cut.
#define PROXY_MAX_ROUTES 8
// A CONNECT reply head longer than this is refused: a proxy's is a few
// hundred bytes.
#define PROXY_MAX_REPLY_HEAD 16384

typedef struct {
    int direct;                          // 1: no proxy, straight to the server
    char hostport[PROXY_HOSTPORT_SIZE];  // the proxy, port always given
    char auth[PROXY_AUTH_SIZE];          // base64 credentials for the proxy, or empty
} proxyroute_t;

// What a download knows of proxies, taken before its worker starts.
typedef struct dlproxies_s {
    int browser;                        // 1: answer is the browser's for this download
    char answer[PROXY_TEXT_SIZE];       // "DIRECT", "PROXY host:port", ... separated by ";"
    char httpproxy[PROXY_TEXT_SIZE];    // for http:// URLs: http_proxy, else all_proxy
    char httpsproxy[PROXY_TEXT_SIZE];   // for https:// URLs: https_proxy, else all_proxy
    char noproxy[PROXY_TEXT_SIZE];      // no_proxy
    char httpsource[16], httpssource[16];  // which variable each came from, for the log
} dlproxies_t;

// Reads an answer in the browser's form: entries "DIRECT", "PROXY host:port"
// or "HTTP host:port", separated by ";", in the order to try. Entries this
// client cannot use (SOCKS and HTTPS proxies, malformed ones) are skipped and
// counted in *skipped. Returns the number of routes, at most max.
int Proxy_ParseAnswer(const char *answer, proxyroute_t *routes, int max, int *skipped);
// Reads a proxy URL as curl does: "[http://][user[:password]@]host[:port][/]",
// port 1080 when none is given, user and password percent-decoded. 0 for
// another scheme or a malformed text.
int Proxy_ParseUrl(const char *text, proxyroute_t *route);
// 1 when host (a name or an IP address, without port or brackets) is exempt
// by a no_proxy list: "*", a name and its subdomains (a leading dot changes
// nothing), an IP address, or a CIDR range; entries separated by commas or
// blanks.
int Proxy_NoProxyMatches(const char *noproxy, const char *host);

// Fills p from the environment the way curl reads it: http_proxy (lower case
// only), https_proxy or HTTPS_PROXY, all_proxy or ALL_PROXY for a scheme with
// none of its own, no_proxy or NO_PROXY; the lower-case form first.
void Proxy_FromEnvironment(dlproxies_t *p);
// The routes for a connection to host (as for Proxy_NoProxyMatches) over TLS
// or not. Returns their number; 0 when the setting in force names no route
// this client can take (logged without its value, which may hold a password).
int Proxy_Routes(const dlproxies_t *p, const char *host, int secure, proxyroute_t *routes, int max);

// What a CONNECT reply's head says, once it has ended.
typedef struct {
    int status;          // its status code, 0 when the status line is not HTTP's
    size_t headlen;      // bytes up to and including the blank line
    char reason[64];     // the reason phrase, printable bytes only, cut to fit
} proxyreply_t;

enum {
    PROXY_REPLY_BAD = -1,  // not an HTTP reply, or a head past PROXY_MAX_REPLY_HEAD
    PROXY_REPLY_MORE = 0,  // the head has not ended yet
    PROXY_REPLY_DONE = 1,  // *reply is filled
};
// Reads the reply to a CONNECT request from its first len bytes.
int Proxy_ReadConnectReply(const char *buf, size_t len, proxyreply_t *reply);
