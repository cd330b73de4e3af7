// TLS on a download's connection: the session over its non-blocking socket,
// stepped by the worker's poll loop like every other phase.
#pragma once

#include "http/http_conn.h"

// Starts a client session on con->sock for the server of con->hostport:
// TLS 1.2 at least, the certificate checked against the system's trust
// store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply)
// and against the host name, or the IP address of a literal host; the name
// sent as SNI. 0 when no session could be made (logged, dl failed).
int TLS_Start(download_t *dl, httpconn_t *con);
// One step of the handshake: 1 when it is complete, 0 to be called again
// once con->tlswant is ready, -1 when it failed (logged with the reason, dl
// failed with its kind).
int TLS_Handshake(download_t *dl, httpconn_t *con);
// As send(2) and recv(2) on the session: -1 with errno EAGAIN when it must
// wait for con->tlswant, with another errno when the session failed (logged
// once). A receive fills as much of buf as the session has ready.
long TLS_Send(httpconn_t *con, const void *buf, uint64_t len);
long TLS_Recv(httpconn_t *con, void *buf, uint64_t len);
// 1 when the session holds received bytes not yet read: a receive needs no
// wait for the socket.
int TLS_HasPending(const httpconn_t *con);
// Frees the session (the socket is the connection's to close).
void TLS_End(httpconn_t *con);
