// Moving bytes over a download's connection: plain on the socket, or through
// the connection's TLS session once it has one.
#include <sys/socket.h>

#include "http/http_conn.h"
#include "http/http_tls.h"

long HTTP_Send(httpconn_t *con, const void *buf, uint64_t len)
{
    if (con->tls)
        return TLS_Send(con, buf, len);
    return send(con->sock, buf, len, MSG_NOSIGNAL);
}

long HTTP_Recv(httpconn_t *con, void *buf, uint64_t len)
{
    if (con->tls)
        return TLS_Recv(con, buf, len);
    return recv(con->sock, buf, len, 0);
}
