// Opening a download's connection: taking the URL apart, choosing the route
// (straight or through a proxy), resolving and connecting, and building the
// request in the connection's buffer. On a route through a proxy a plain
// URL's request goes to the proxy with the whole URL as its target; a secure
// one's goes through a CONNECT tunnel, inside TLS with the server itself, so
// the proxy sees neither the request nor the body and the certificate is
// checked against the server's name, never the proxy's. The proxy's
// credentials go to the proxy alone: in the CONNECT request, or in the plain
// request that only the proxy reads, and never into the log.
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http/cookies.h"
#include "http/http_conn.h"
#include "http/http_tls.h"
#include "http/net_addr.h"
#include "http/net_resolve.h"
#include "http/proxy.h"
#include "http/tls_bind.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// A GET connection's buffer starts this large: the response is read into it.
constexpr uint64_t HTTP_GET_BUFFER = 524288;
// Room for a POST head beyond the texts it carries.
constexpr uint64_t HTTP_POST_HEAD_ROOM = 1024;
constexpr int HTTP_COOKIE_SIZE = 8192;
// How long one look at a pending connect or lookup waits before checking for
// a stop.
constexpr int HTTP_CONNECT_SLICE_MS = 100;

// The ports a URL without one is served on.
constexpr int HTTP_PORT = 80;
constexpr int HTTPS_PORT = 443;

void HTTP_ConnectFailed(const char *hostport, int err)
{
    if (err == EACCES) {
        Con_Printf("HTTP: connect(%s): access denied. Check firewall.\n", hostport);
    } else if (err == ETIMEDOUT) {
        Con_Printf("HTTP: connect(%s): timed out.\n", hostport);
    } else {
        char text[128];
        Con_Printf("HTTP: connect(%s): %s\n", hostport, strerror_r(err, text, sizeof(text)));
    }
}

// Connects the non-blocking socket. A pending connect is watched in short
// slices so that a download being closed stops waiting at once; the system's
// own connect timeout still ends an attempt nobody answers.
// Returns 1 when connected, 0 when it failed (logged), -1 when stopped.
int HTTP_Connect(download_t *dl, httpconn_t *con, const char *name, const sockaddr_storage *addr, int addrlen)
{
    if (connect(con->sock, reinterpret_cast<const sockaddr *>(addr), static_cast<socklen_t>(addrlen)) == 0)
        return 1;
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        for (;;) {
            if (DL_OnWorker(dl) && !Sys_AtomicLoad(&dl->keeprunning))
                return -1;
            pollfd pfd = {con->sock, POLLOUT, 0};
            Sys_AssertNoLocks("waiting for a connection");
            int ready = poll(&pfd, 1, HTTP_CONNECT_SLICE_MS);
            if (ready > 0) {
                socklen_t len = sizeof(err);
                if (getsockopt(con->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                if (err == 0)
                    return 1;
                break;
            }
            if (ready < 0 && errno != EINTR) {
                err = errno;
                break;
            }
        }
    }
    HTTP_ConnectFailed(name, err);
    return 0;
}

// Finds the server's address. A numeric address needs no resolver; a name is
// looked up on a resolver thread (http/net_resolve.cpp), watched in short
// slices so that a download being closed walks away from a resolver that
// does not answer. Returns 1 when found, 0 when not, -1 when stopped.
int HTTP_Resolve(download_t *dl, const char *hostport, int port, sockaddr_storage *addr, int *family, int *addrlen)
{
    if (NET_NumericToSockaddr(hostport, port, addr, family, addrlen))
        return 1;
    netlookup_t *lookup = NET_StartLookup(hostport, port);
    if (!lookup)
        return 0;
    int answer = 0;  // NET_WaitLookup's: 1 found, -1 not found, 0 not yet
    while (!answer && !(DL_OnWorker(dl) && !Sys_AtomicLoad(&dl->keeprunning)))
        answer = NET_WaitLookup(lookup, HTTP_CONNECT_SLICE_MS / 1000.0, addr, family, addrlen);
    NET_ReleaseLookup(lookup);
    return answer > 0 ? 1 : answer < 0 ? 0 : -1;
}

bool HTTP_GrowBuffer(httpconn_t *con, uint64_t extra)
{
    auto *grown = static_cast<char *>(realloc(con->iobuf, con->iobufsize + extra));
    if (!grown)
        return false;
    con->iobuf = grown;
    con->iobufsize += extra;
    return true;
}

// The CONNECT exchange's buffer: its request, then the proxy's reply head.
constexpr uint64_t HTTP_TUNNEL_BUFFER = 4096;

// Room for the Proxy-Authorization line.
constexpr int HTTP_PROXYAUTH_LINE = sizeof(httpconn_t::proxyauth) + 40;

// Room for the Range, If-Range, If-None-Match and If-Modified-Since lines:
// three validators of 255 bytes, a 20-digit offset and the header names.
constexpr int HTTP_RANGE_HEADER_SIZE = 1024;

bool HTTP_CleanField(const char *text)
{
    for (const char *c = text; *c; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    }
    return true;
}

// The Range and If-Range lines the requester asked for, and the conditions
// of a conditional GET, or nothing. False when a validator could not be sent
// as it is: a control byte in it would end the line and start another.
bool HTTP_RangeHeaders(const download_t *dl, char *out, int size)
{
    out[0] = 0;
    if (!HTTP_CleanField(dl->ifrange) || !HTTP_CleanField(dl->ifnonematch) || !HTTP_CleanField(dl->ifmodifiedsince))
        return false;
    int len = 0;
    if (dl->rangestart) {
        len += Q_snprintfz(out, size, "Range: bytes=%llu-\r\n", static_cast<unsigned long long>(dl->rangestart));
        if (dl->ifrange[0])
            len += Q_snprintfz(out + len, size - len, "If-Range: %s\r\n", dl->ifrange);
    }
    if (dl->ifnonematch[0])
        len += Q_snprintfz(out + len, size - len, "If-None-Match: %s\r\n", dl->ifnonematch);
    if (dl->ifmodifiedsince[0])
        Q_snprintfz(out + len, size - len, "If-Modified-Since: %s\r\n", dl->ifmodifiedsince);
    return true;
}

// Resolves name (a server text, its port defaulting to port) and connects
// con's socket to it. Returns 1 when connected, 0 when it failed (logged),
// -1 when stopped.
int HTTP_Open(download_t *dl, httpconn_t *con, const char *name, int port)
{
    Sys_AtomicStore(&dl->status, DLS_RESOLVING);
    sockaddr_storage addr;
    int family = 0, addrlen = 0;
    int resolved = HTTP_Resolve(dl, name, port, &addr, &family, &addrlen);
    if (resolved <= 0)
        return resolved;
    Sys_AtomicStore(&dl->status, DLS_REQUESTING);
    if (con->sock != -1)
        close(con->sock);
    // Non-blocking from the start, and never inherited by a child process.
    con->sock = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (con->sock < 0)
        return 0;
    int connected = HTTP_Connect(dl, con, name, &addr, addrlen);
    if (connected <= 0) {
        close(con->sock);
        con->sock = -1;
    }
    return connected;
}

// The CONNECT request for the tunnel to con's server; its port is added
// when the URL named none (addport).
bool HTTP_BuildConnect(httpconn_t *con, int addport)
{
    char authority[sizeof(con->hostport) + 8];
    if (addport)
        Q_snprintfz(authority, sizeof(authority), "%s:%d", con->hostport, addport);
    else
        Q_strncpyz(authority, con->hostport, sizeof(authority));
    char auth[HTTP_PROXYAUTH_LINE];
    auth[0] = 0;
    if (con->proxyauth[0])
        Q_snprintfz(auth, sizeof(auth), "Proxy-Authorization: Basic %s\r\n", con->proxyauth);
    if (!HTTP_GrowBuffer(con, HTTP_TUNNEL_BUFFER))
        return false;
    Q_snprintfz(con->iobuf, static_cast<int>(con->iobufsize),
                "CONNECT %s HTTP/1.1\r\nHost: %s\r\n%sUser-Agent: Kivarena\r\n\r\n", authority, authority, auth);
    con->iobuffill = strlen(con->iobuf);
    con->phase = PHASE_TUNNEL;
    return true;
}

}  // namespace

// Kept out of line so that its cookie buffer is never on the stack together
// with the resolver's frames.
__attribute__((noinline)) int HTTP_BuildRequest(download_t *dl, httpconn_t *con, const char *path)
{
    char cookie[HTTP_COOKIE_SIZE];
    Cookie_Regurgitate(con->hostport, con->secure, cookie, sizeof(cookie));
    // A plain request through a proxy is read by the proxy: its credentials
    // go along. Inside a tunnel the request is the server's alone.
    char proxyauth[HTTP_PROXYAUTH_LINE];
    proxyauth[0] = 0;
    if (con->proxyauth[0] && !con->secure)
        Q_snprintfz(proxyauth, sizeof(proxyauth), "Proxy-Authorization: Basic %s\r\n", con->proxyauth);

    if (dl->postbody) {
        // The head announces the length as a 32-bit number; a longer body
        // would be announced wrongly.
        if (dl->postbodylen > UINT32_MAX)
            return 0;
        char contenttype[sizeof(dl->postcontenttype)];
        Q_strncpyz(contenttype, dl->postcontenttype, sizeof(contenttype));
        // The type is a header value: a line break in it would end the head.
        for (const char *c = contenttype; *c; c++) {
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
                return 0;
        }
        uint64_t headroom = strlen(path) + strlen(con->hostport) + HTTP_POST_HEAD_ROOM + strlen(cookie) +
                            strlen(contenttype) + strlen(proxyauth);
        if (!HTTP_GrowBuffer(con, headroom + dl->postbodylen))
            return 0;
        Q_snprintfz(con->iobuf, static_cast<int>(headroom),
                    "POST %s HTTP/1.1\r\nHost: %s\r\n%s%sContent-Length: %u\r\nContent-Type: %s\r\n"
                    "Connection: close\r\nUser-Agent: Kivarena\r\n\r\n",
                    path, con->hostport, proxyauth, cookie, static_cast<unsigned>(dl->postbodylen), contenttype);
        con->iobuffill = strlen(con->iobuf);
        memcpy(con->iobuf + con->iobuffill, dl->postbody, dl->postbodylen);
        con->iobuffill += dl->postbodylen;
    } else {
        char range[HTTP_RANGE_HEADER_SIZE];
        if (!HTTP_RangeHeaders(dl, range, sizeof(range)))
            return 0;
        if (!HTTP_GrowBuffer(con, HTTP_GET_BUFFER))
            return 0;
        Q_snprintfz(con->iobuf, static_cast<int>(con->iobufsize < INT_MAX ? con->iobufsize : INT_MAX),
                    "GET %s HTTP/1.1\r\nHost: %s\r\n%s%s%sConnection: close\r\nUser-Agent: Kivarena\r\n\r\n",
                    path, con->hostport, proxyauth, range, cookie);
        con->iobuffill = strlen(con->iobuf);
    }
    con->contentlength = -1;
    con->phase = PHASE_REQUEST;
    return 1;
}

httpconn_t *HTTP_NewConnection(void)
{
    auto *con = static_cast<httpconn_t *>(calloc(1, sizeof(httpconn_t)));
    if (con)
        con->sock = -1;
    return con;
}

int HTTP_BeginRequest(download_t *dl, httpconn_t *con)
{
    // The tunnel's exchange is over: the request starts a buffer of its own.
    free(con->iobuf);
    con->iobuf = nullptr;
    con->iobufsize = 0;
    con->iobuffill = 0;
    return HTTP_BuildRequest(dl, con, con->target);
}

void HTTPDL_Establish(download_t *dl)
{
    const char *url = dl->redirecturl[0] ? dl->redirecturl : dl->url;
    bool secure = !strncasecmp(url, "https://", 8);

    httpconn_t *con = HTTP_NewConnection();
    if (!con) {
        HTTP_Fail(dl, DLF_NETWORK);
        return;
    }
    char path[HTTP_PATH_SIZE];
    HTTP_SplitUrl(url, con->hostport, sizeof(con->hostport), path, sizeof(path));

    dl->connection = con;
    Sys_AtomicStore(&dl->status, DLS_RESOLVING);
    dl->closeconnection = HTTP_Cleanup;
    con->secure = secure;
    if (secure && !TLS_Bind()) {
        HTTP_Fail(dl, DLF_TLSLIBRARY);
        return;
    }

    netsplit_t split;
    NET_SplitAddress(con->hostport, &split);
    proxyroute_t routes[PROXY_MAX_ROUTES];
    int count = Proxy_Routes(dl->proxies, split.host, secure, routes, PROXY_MAX_ROUTES);
    if (!count) {
        HTTP_Fail(dl, DLF_PROXY);
        return;
    }
    int port = secure ? HTTPS_PORT : HTTP_PORT;
    const proxyroute_t *route = nullptr;
    for (int i = 0; i < count && !route; i++) {
        const char *name = routes[i].direct ? con->hostport : routes[i].hostport;
        int taken = HTTP_Open(dl, con, name, port);
        if (taken < 0) {
            // Being closed: leave no connection and no final state behind, so
            // the worker ends without calling the completion callback.
            HTTP_Cleanup(dl);
            return;
        }
        if (taken)
            route = &routes[i];
        else if (!routes[i].direct)
            Con_Printf("HTTP: the proxy %s could not be reached\n", routes[i].hostport);
    }
    if (!route) {
        HTTP_Fail(dl, routes[count - 1].direct ? DLF_NETWORK : DLF_PROXY);
        return;
    }

    if (route->direct) {
        Q_strncpyz(con->target, path, sizeof(con->target));
    } else {
        Q_strncpyz(con->proxy, route->hostport, sizeof(con->proxy));
        Q_strncpyz(con->proxyauth, route->auth, sizeof(con->proxyauth));
        // A plain request to a proxy names the whole URL.
        Q_snprintfz(con->target, sizeof(con->target), "http://%s%s", con->hostport, path);
    }
    bool ok;
    if (!secure) {
        ok = HTTP_BuildRequest(dl, con, con->target);
    } else if (route->direct) {
        ok = TLS_Start(dl, con);
        con->phase = PHASE_HANDSHAKE;
    } else {
        ok = HTTP_BuildConnect(con, split.service ? 0 : port);
    }
    if (!ok && Sys_AtomicLoad(&dl->status) != DLS_FAILED)
        HTTP_Fail(dl, DLF_NETWORK);
}

void HTTP_Cleanup(download_t *dl)
{
    httpconn_t *con = dl->connection;
    dl->connection = nullptr;
    if (con) {
        TLS_End(con);
        if (con->sock != -1)
            close(con->sock);
        con->sock = -1;
        if (con->proxyauth[0])
            memset(con->proxyauth, 0, sizeof(con->proxyauth));
        free(con->iobuf);
        free(con);
    }
    dl->closeconnection = nullptr;
    Sys_AtomicStore(&dl->status, DLS_PENDING);
    Sys_AtomicStore(&dl->totalsize, 0);
    Sys_AtomicStore(&dl->completed, 0);
}
