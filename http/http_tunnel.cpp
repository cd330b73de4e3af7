// The CONNECT tunnel through a proxy for a secure download: the request for
// the server's host and port, then the proxy's answer. Only a 2xx answer
// opens the tunnel; any other is the proxy's refusal (a 407 for credentials
// it wants, a 403 for a host it does not allow, a 502 for one it cannot
// reach), logged with its status. Nothing the proxy sends beyond its answer
// is taken: the next bytes must be the server's, inside TLS.
#include "http/http_conn.h"
#include "http/http_tls.h"
#include "http/proxy.h"
#include "sys/con_log.h"

#include <cstring>

namespace {

int HTTP_TunnelFailed(download_t *dl, const char *why, const httpconn_t *con)
{
    Con_Printf("HTTP: the proxy %s %s\n", con->proxy, why);
    HTTP_Fail(dl, DLF_PROXY);
    return 0;
}

int HTTP_SendConnect(download_t *dl, httpconn_t *con)
{
    long sent = HTTP_Send(con, con->iobuf, con->iobuffill);
    if (sent < 0 && HTTP_RetryLater())
        return 1;
    if (sent <= 0)
        return HTTP_TunnelFailed(dl, "closed the connection before taking the CONNECT request", con);
    con->iobuffill -= static_cast<uint64_t>(sent);
    memmove(con->iobuf, con->iobuf + sent, con->iobuffill);
    if (!con->iobuffill)
        con->phase = PHASE_TUNNELREPLY;
    return 1;
}

int HTTP_ReadConnectReply(download_t *dl, httpconn_t *con)
{
    if (!HTTP_MakeRoom(con))
        return 0;
    long got = HTTP_Recv(con, con->iobuf + con->iobuffill, con->iobufsize - con->iobuffill - 1);
    if (got < 0 && HTTP_RetryLater())
        return 1;
    if (got <= 0)
        return HTTP_TunnelFailed(dl, "closed the connection before answering CONNECT", con);
    con->iobuffill += static_cast<uint64_t>(got);
    proxyreply_t reply;
    switch (Proxy_ReadConnectReply(con->iobuf, con->iobuffill, &reply)) {
    case PROXY_REPLY_MORE:
        return 1;
    case PROXY_REPLY_BAD:
        return HTTP_TunnelFailed(dl, "gave no HTTP answer to CONNECT", con);
    default:
        break;
    }
    if (reply.status / 100 != 2) {
        dl->httpcode = reply.status;
        Con_Printf("HTTP: the proxy %s refused the tunnel to %s: %d %s\n", con->proxy, con->hostport, reply.status,
                   reply.reason);
        HTTP_Fail(dl, DLF_PROXY);
        return 0;
    }
    if (reply.headlen != con->iobuffill)
        return HTTP_TunnelFailed(dl, "sent bytes after its answer to CONNECT", con);
    con->iobuffill = 0;
    con->phase = PHASE_HANDSHAKE;
    return TLS_Start(dl, con);
}

}  // namespace

int HTTP_Tunnel(download_t *dl, httpconn_t *con)
{
    if (con->phase == PHASE_TUNNEL)
        return HTTP_SendConnect(dl, con);
    return HTTP_ReadConnectReply(dl, con);
}
