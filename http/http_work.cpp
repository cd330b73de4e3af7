// One step of a download's exchange with the server: sending the request,
// and moving the body, plain or chunked, into the download's stream. The head
// is read in http_head.cpp.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/http_conn.h"
#include "http/http_tls.h"
#include "sys/con_log.h"
#include "sys/sys_atomic.h"
#include "sys/sys_threads.h"

namespace {

// Room kept free in iobuf; when less is left it grows by half its size (at
// least this much), so that a head near its limit costs a few dozen
// reallocations, not hundreds.
constexpr uint64_t HTTP_BUFFER_STEP = 1530;
// The longest a step waits for the socket, so a stop is seen promptly.
constexpr int HTTP_READY_WAIT_MS = 100;

// Waits for what the next step needs: on a TLS session what its last step
// asked for, unless it holds bytes already received.
void HTTP_AwaitSocket(const httpconn_t *con)
{
    bool sending = con->phase == PHASE_REQUEST || con->phase == PHASE_TUNNEL;
    short events = static_cast<short>(sending ? POLLIN | POLLOUT : POLLIN);
    if (con->tls) {
        if (TLS_HasPending(con))
            return;
        if (con->tlswant)
            events = con->tlswant;
    }
    pollfd pfd = {con->sock, events, 0};
    Sys_AssertNoLocks("waiting for the server");
    poll(&pfd, 1, HTTP_READY_WAIT_MS);
}

int HTTP_SendRequest(httpconn_t *con)
{
    long sent = HTTP_Send(con, con->iobuf, con->iobuffill);
    if (sent == 0)
        return 0;
    if (sent < 0)
        return HTTP_RetryLater();
    con->iobuffill -= static_cast<uint64_t>(sent);
    memmove(con->iobuf, con->iobuf + sent, con->iobuffill);
    if (!con->iobuffill)
        con->phase = PHASE_HEAD;
    return 1;
}

// The body counted so far, with more bytes announced to follow, passes the
// download's limit.
bool HTTP_TooLarge(download_t *dl, const httpconn_t *con, uint64_t announced = 0)
{
    if (con->bodybytes <= dl->maxbodysize && announced <= dl->maxbodysize - con->bodybytes)
        return false;
    dl->httpcode = 413;
    Con_Printf("HTTP: request exceeds size limit\n");
    return true;
}

// Writes the first count bytes of iobuf to the sink and drops them.
bool HTTP_WriteFront(download_t *dl, httpconn_t *con, uint64_t count)
{
    if (count) {
        // iobuf grows from 512 KiB in small steps only, so count fits an int.
        int wrote = con->sink->WriteBytes(con->sink, con->iobuf, static_cast<int>(count));
        if (wrote < 0 || static_cast<uint64_t>(wrote) != count) {
            Con_Printf("Write error whilst downloading %s\nDisk full?\n", dl->localpath);
            return false;
        }
    }
    con->iobuffill -= count;
    memmove(con->iobuf, con->iobuf + count, con->iobuffill);
    return true;
}

// The server closed the connection or a plain body reached its length.
int HTTP_FinalCheck(download_t *dl, const httpconn_t *con)
{
    // A chunked body is whole only once its last chunk has been seen; a
    // connection lost between two chunks is a body cut short.
    bool whole = con->contentlength == -1 || static_cast<uint64_t>(con->contentlength) == con->bodybytes;
    if (con->chunkedbody && con->chunkstate != CHUNK_TRAILER && con->chunkstate != CHUNK_DONE)
        whole = false;
    // Over TLS, a body that ends when the connection does is whole only when
    // the server said so with TLS's closing alert: anyone on the way can
    // close the socket.
    if (con->tlscut && con->contentlength == -1 && !con->chunkedbody) {
        Con_Printf("HTTP: %s closed the connection without ending TLS: the body may be cut short\n", con->hostport);
        whole = false;
    }
    bool answered = dl->httpcode == 200 || dl->httpcode == 206;
    Sys_AtomicStore(&dl->status, whole && answered ? DLS_COMPLETE : DLS_FAILED);
    return 0;
}

int HTTP_ReadBody(download_t *dl, httpconn_t *con)
{
    if (!HTTP_MakeRoom(con))
        return 0;
    long got = HTTP_Recv(con, con->iobuf + con->iobuffill, con->iobufsize - con->iobuffill - 1);
    if (got < 0)
        return HTTP_RetryLater();
    con->iobuffill += static_cast<uint64_t>(got);

    if (!con->chunkedbody) {
        uint64_t take = con->iobuffill;
        if (con->contentlength != -1 && take > static_cast<uint64_t>(con->contentlength) - con->bodybytes)
            take = static_cast<uint64_t>(con->contentlength) - con->bodybytes;
        con->bodybytes += take;
        if (HTTP_TooLarge(dl, con))
            return 0;
        // Bytes beyond the announced length stay in iobuf and are ignored.
        if (!HTTP_WriteFront(dl, con, take))
            return 0;
        if (con->contentlength != -1 && static_cast<uint64_t>(con->contentlength) == con->bodybytes)
            return HTTP_FinalCheck(dl, con);
    } else {
        con->iobuf[con->iobuffill] = 0;
        if (!HTTP_DecodeChunks(con)) {
            Con_Printf("HTTP: chunk line exceeds size limit\n");
            return 0;
        }
        con->bodybytes += con->chunkready;
        // A chunk's size line announces its length: one that would take the
        // body past the limit fails now, before its data is received.
        uint64_t announced = con->chunkstate == CHUNK_DATA ? con->chunkleft : 0;
        if (HTTP_TooLarge(dl, con, announced))
            return 0;
        if (!HTTP_WriteFront(dl, con, con->chunkready))
            return 0;
        con->chunkready = 0;
    }

    if (got) {
        Sys_AtomicStore(&dl->completed, static_cast<int64_t>(con->bodybytes));
        return 1;
    }
    return HTTP_FinalCheck(dl, con);
}

}  // namespace

int HTTP_RetryLater(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

int HTTP_MakeRoom(httpconn_t *con)
{
    if (con->iobufsize - con->iobuffill >= HTTP_BUFFER_STEP)
        return 1;
    uint64_t extra = con->iobufsize / 2 > HTTP_BUFFER_STEP ? con->iobufsize / 2 : HTTP_BUFFER_STEP;
    auto *grown = static_cast<char *>(realloc(con->iobuf, con->iobufsize + extra));
    if (!grown) {
        Con_Printf("HTTP: out of memory\n");
        return 0;
    }
    con->iobuf = grown;
    con->iobufsize += extra;
    return 1;
}

int HTTP_AcceptHead(download_t *dl, httpconn_t *con, const char *contenttype)
{
    if (dl->onheaders && !dl->onheaders(dl, *contenttype ? contenttype : nullptr)) {
        dl->notifycomplete = nullptr;
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        return 0;
    }
    if (!dl->file) {
        if (dl->localpath[0])
            Con_Printf("HTTP: Couldn't open file \"%s\"\n", dl->localpath);
        else
            Con_Printf("HTTP: Couldn't open temporary file\n");
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        return 0;
    }
    if (con->gzipped) {
        Con_Printf("HTTP: no support for gzipped files \"%s\"\n", dl->localpath);
        Sys_AtomicStore(&dl->status, DLS_FAILED);
        return 0;
    }
    con->sink = dl->file;
    con->phase = PHASE_BODY;
    Sys_AtomicStore(&dl->status, DLS_RECEIVING);
    return HTTP_ReadBody(dl, con);
}

int HTTP_DL_Work(download_t *dl)
{
    httpconn_t *con = dl->connection;
    if (DL_OnWorker(dl))
        HTTP_AwaitSocket(con);
    switch (con->phase) {
    case PHASE_REQUEST:
        return HTTP_SendRequest(con);
    case PHASE_HEAD:
        return HTTP_ReadHead(dl, con);
    case PHASE_BODY:
        return HTTP_ReadBody(dl, con);
    case PHASE_TUNNEL:
    case PHASE_TUNNELREPLY:
        return HTTP_Tunnel(dl, con);
    case PHASE_HANDSHAKE: {
        int done = TLS_Handshake(dl, con);
        if (done > 0)
            return HTTP_BeginRequest(dl, con);
        return done == 0;
    }
    default:
        return 0;
    }
}
