// One download's HTTP connection: the record, the request it sends and the
// exchange that reads the response into the download's stream.
#pragma once

#include <cstdint>

#include "http/download.h"

enum {
    PHASE_REQUEST = 0,  // sending the request
    PHASE_HEAD = 1,     // reading the response head
    PHASE_BODY = 2,     // reading the body
    PHASE_TUNNEL = 3,   // sending CONNECT to the proxy
    PHASE_TUNNELREPLY = 4,  // reading the proxy's answer to CONNECT
    PHASE_HANDSHAKE = 5,    // the TLS handshake with the server
};

// Where the chunked decoder stands between receives.
enum {
    CHUNK_SIZE = 0,     // expecting a chunk-size line
    CHUNK_DATA = 1,     // inside a chunk's data, chunkleft bytes to come
    CHUNK_DATAEND = 2,  // skipping the CR LF that closes a chunk's data
    CHUNK_TRAILER = 3,  // the last chunk was seen: skipping trailer lines
    CHUNK_DONE = 4,     // the blank line after the trailers: the body is whole
};

// A response head that has not ended after this many bytes is refused: real
// heads are a few KiB, and without a cap a server that never ends its head
// would make the buffer grow without bound.
#define HTTP_MAX_HEAD_SIZE (1024 * 1024)

// A chunk-size or trailer line longer than this is refused, for the same
// reason: a size line is a few hex digits plus short extensions.
#define HTTP_MAX_CHUNK_LINE 65536

// Redirects followed by one download before it fails; loops end here.
#define HTTP_MAX_REDIRECTS 20

// The request target is built in a buffer of this size (cut to fit).
#define HTTP_PATH_SIZE 1024
// The target sent to a proxy is the whole URL: scheme, server text and path.
#define HTTP_TARGET_SIZE (HTTP_PATH_SIZE + 160)

typedef struct httpconn_t {
    int sock;              // -1 while there is none
    char *iobuf;           // the outgoing request, then received bytes not yet consumed
    char hostport[128];    // the server text of the URL, port included
    int secure;            // 1 for an https:// URL: the exchange runs over TLS
    uint64_t iobuffill;    // bytes held in iobuf
    uint64_t iobufsize;    // bytes allocated for iobuf
    uint64_t bodybytes;    // body bytes counted so far
    vfsstream_t *sink;     // the stream the body goes to, set with the head
    int gzipped;           // Content-Encoding names gzip
    int chunkedbody;       // Transfer-Encoding names chunked
    uint64_t chunkleft;    // bytes of the current chunk still to come
    uint64_t chunkready;   // decoded body bytes at the front of iobuf not yet written
    int phase;             // PHASE_*
    int64_t contentlength; // -1 when not (yet) known
    uint64_t headscanned;  // how far the search for the head's end has looked
    int chunkstate;        // CHUNK_*
    void *tls;             // the TLS session (an SSL *), null on a plain connection
    short tlswant;         // POLLIN or POLLOUT: what the last TLS step waits for
    int tlscut;            // the server closed without TLS's closing alert
    int tlsfailed;         // the errno a failed session gives every later receive, or 0
    char target[HTTP_TARGET_SIZE];  // the request target, sent once the connection is ready
    char proxy[272];       // the proxy in use ("host:port"), empty when direct
    char proxyauth[704];   // its Basic credentials (base64), empty for none
} httpconn_t;

// The first poll function of a download and of every redirect: accepts
// "http://" and "https:/" URLs (without regard to case) that HTTP_UrlIsSafe
// passes, and installs HTTPDL_Poll, or fails the download.
int DL_Decide(download_t *dl);
// The HTTP poll function: 1 to be called again, 0 when the download has ended.
int HTTPDL_Poll(download_t *dl);

// 1 when url may be requested: no control byte anywhere, and only the bytes
// of host names, IP literals and ports in its server text.
int HTTP_UrlIsSafe(const char *url);
// Takes a URL (with or without its scheme) apart into the server text, cut to
// fit, and the request target: the path and query, "/" when there is none,
// without the fragment, with space and bytes above 0x7E percent-encoded, cut
// to fit without splitting an escape.
void HTTP_SplitUrl(const char *url, char *hostport, int hostportsize, char *path, int pathsize);
// Builds the whole request for path in the connection's buffer (growing it),
// with the cookies stored for con->hostport. 0 when memory is short or the
// POST fields cannot be sent as they are.
int HTTP_BuildRequest(download_t *dl, httpconn_t *con, const char *path);

// Resolves, connects and builds the request for the URL in use.
void HTTPDL_Establish(download_t *dl);
// Builds the request from con->target once the connection is ready: at
// once on a plain one, after the tunnel and the handshake on a secure one.
int HTTP_BeginRequest(download_t *dl, httpconn_t *con);
// Marks the download failed for the given reason (DLF_*).
void HTTP_Fail(download_t *dl, int failkind);
// Releases the connection; the download is left DLS_PENDING.
void HTTP_Cleanup(download_t *dl);
// One step of the exchange: 1 to be called again, 0 to stop.
int HTTP_DL_Work(download_t *dl);

// A fresh connection record: zeroed, no socket. Null when memory is short.
httpconn_t *HTTP_NewConnection(void);
// Decodes the chunked bytes held after chunkready, in place. Returns 0 when a
// line grows past HTTP_MAX_CHUNK_LINE.
int HTTP_DecodeChunks(httpconn_t *con);

// 1 when the calling thread is dl's worker (readiness waits and stop checks
// apply only there).
int DL_OnWorker(const download_t *dl);

// Steps of the exchange, shared by its files.
// Ensures at least 1530 free bytes in iobuf; 0 when memory is short (logged).
int HTTP_MakeRoom(httpconn_t *con);
// The result of a failed send or receive: 1 (call again) when it would block.
int HTTP_RetryLater(void);
// Sends and receives over the connection, through TLS when it has a session;
// the results as send(2) and recv(2) give them, errno EAGAIN when it would
// block.
long HTTP_Send(httpconn_t *con, const void *buf, uint64_t len);
long HTTP_Recv(httpconn_t *con, void *buf, uint64_t len);
// The CONNECT exchange with the proxy (PHASE_TUNNEL, PHASE_TUNNELREPLY).
int HTTP_Tunnel(download_t *dl, httpconn_t *con);
// Reads and interprets the response head (PHASE_HEAD).
int HTTP_ReadHead(download_t *dl, httpconn_t *con);
// A head was accepted (or the reply has none): checks it may be received and
// goes on into the body in the same call. contenttype may be empty.
int HTTP_AcceptHead(download_t *dl, httpconn_t *con, const char *contenttype);
