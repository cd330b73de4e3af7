// TLS sessions for downloads. Every session is non-blocking over the
// connection's own socket: a step that must wait says for what (con->tlswant),
// and the worker's poll loop waits for it in short slices, so a stop ends a
// handshake or a transfer as promptly as a plain one, whatever the server
// does. A certificate that cannot be verified, a host name it does not name
// and a protocol older than TLS 1.2 end the handshake; the log says which,
// naming the server and the reason and nothing of the certificate.
//
// The client context (trust store, protocol floor) is made once and shared by
// all sessions; it is made again when SSL_CERT_FILE or SSL_CERT_DIR changed,
// as a program started anew would see them.
#include "http/http_tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/net_addr.h"
#include "http/tls_bind.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace {

// The shared context and the trust-store settings it was made with. Guarded
// by tlsctxlock, a leaf: under it a session is made from the context or the
// context replaced, nothing else.
pthread_mutex_t tlsctxlock = PTHREAD_MUTEX_INITIALIZER;
SSL_CTX *tlsctx;
char tlsctxfile[1024];
char tlsctxdir[1024];

SSL_CTX *TLS_MakeContext(void)
{
    SSL_CTX *ctx = qSSL_CTX_new(qTLS_client_method());
    if (!ctx)
        return nullptr;
    bool ok = qSSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
              qSSL_CTX_set_default_verify_paths(ctx) == 1;
    if (!ok) {
        qSSL_CTX_free(ctx);
        return nullptr;
    }
    qSSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let a request go out as the socket takes it; the
    // request's buffer moves as its front is sent. Reading ahead fetches
    // whole socket buffers instead of a record header and then its body.
    qSSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    qSSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    return ctx;
}

bool TLS_ContextFits(const char *file, const char *dir)
{
    return tlsctx && !strcmp(tlsctxfile, file) && !strcmp(tlsctxdir, dir);
}

// A new session from the shared context, made or made again as needed. The
// context is made with no lock held (it reads the trust store's files) and
// put in place under it; of two threads that made one, the first to put it
// in place wins.
SSL *TLS_NewSession(void)
{
    const char *file = getenv("SSL_CERT_FILE");
    const char *dir = getenv("SSL_CERT_DIR");
    file = file ? file : "";
    dir = dir ? dir : "";
    pthread_mutex_lock(&tlsctxlock);
    SSL *ssl = TLS_ContextFits(file, dir) ? qSSL_new(tlsctx) : nullptr;
    pthread_mutex_unlock(&tlsctxlock);
    if (ssl)
        return ssl;

    SSL_CTX *fresh = TLS_MakeContext();
    if (!fresh)
        return nullptr;
    pthread_mutex_lock(&tlsctxlock);
    if (!TLS_ContextFits(file, dir)) {
        // Sessions made from the old context hold a reference of their own.
        if (tlsctx)
            qSSL_CTX_free(tlsctx);
        tlsctx = fresh;
        fresh = nullptr;
        Q_strncpyz(tlsctxfile, file, sizeof(tlsctxfile));
        Q_strncpyz(tlsctxdir, dir, sizeof(tlsctxdir));
    }
    ssl = qSSL_new(tlsctx);
    pthread_mutex_unlock(&tlsctxlock);
    if (fresh)
        qSSL_CTX_free(fresh);
    return ssl;
}

// The last error of this thread's queue, emptying it.
unsigned long TLS_LastError(void)
{
    unsigned long last = 0;
    for (unsigned long e; (e = qERR_get_error()) != 0;)
        last = e;
    return last;
}

const char *TLS_Reason(unsigned long e)
{
    const char *reason = e ? qERR_reason_error_string(e) : nullptr;
    return reason ? reason : "unknown error";
}

// The handshake failed: why, and of which kind.
void TLS_HandshakeFailed(download_t *dl, httpconn_t *con, SSL *ssl, int err)
{
    long verify = qSSL_get_verify_result(ssl);
    unsigned long e = TLS_LastError();
    int reason = e ? ERR_GET_REASON(e) : 0;
    if (verify != X509_V_OK) {
        Con_Printf("HTTP: the certificate of %s could not be verified: %s\n", con->hostport,
                   qX509_verify_cert_error_string(verify));
        HTTP_Fail(dl, DLF_CERTIFICATE);
    } else if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
        Con_Printf("HTTP: %s offers no TLS 1.2 or newer (%s)\n", con->hostport, TLS_Reason(e));
        HTTP_Fail(dl, DLF_TLSPROTOCOL);
    } else if (err == SSL_ERROR_SYSCALL || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        Con_Printf("HTTP: %s closed the connection during the TLS handshake\n", con->hostport);
        HTTP_Fail(dl, DLF_NETWORK);
    } else {
        Con_Printf("HTTP: the TLS handshake with %s failed: %s\n", con->hostport, TLS_Reason(e));
        HTTP_Fail(dl, DLF_TLSPROTOCOL);
    }
}

// The result of a failed read or write. Returns -1 with errno set.
long TLS_Failed(httpconn_t *con, SSL *ssl, int ret, const char *what)
{
    int err = qSSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        con->tlswant = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        errno = EAGAIN;
        return -1;
    }
    int saved = errno;
    unsigned long e = TLS_LastError();
    if (err == SSL_ERROR_SYSCALL) {
        errno = saved && saved != EAGAIN && saved != EINTR ? saved : ECONNRESET;
        return -1;
    }
    Con_Printf("HTTP: TLS %s %s failed: %s\n", what, con->hostport, TLS_Reason(e));
    errno = EPROTO;
    return -1;
}

}  // namespace

int TLS_Start(download_t *dl, httpconn_t *con)
{
    SSL *ssl = TLS_NewSession();
    if (!ssl) {
        Con_Printf("HTTP: no TLS session could be made for %s\n", con->hostport);
        HTTP_Fail(dl, DLF_TLSPROTOCOL);
        return 0;
    }
    con->tls = ssl;
    netsplit_t split;
    NET_SplitAddress(con->hostport, &split);
    unsigned char ip[16];
    bool literal = inet_pton(AF_INET, split.host, ip) == 1 || inet_pton(AF_INET6, split.host, ip) == 1;
    X509_VERIFY_PARAM *param = qSSL_get0_param(ssl);
    bool ok = qSSL_set_fd(ssl, con->sock) == 1;
    if (literal) {
        // An address is checked against the certificate's IP entries; SNI
        // carries names only.
        ok = ok && qX509_VERIFY_PARAM_set1_ip_asc(param, split.host) == 1;
    } else {
        qX509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = ok && qSSL_set1_host(ssl, split.host) == 1 &&
             qSSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, split.host) == 1;
    }
    if (!ok) {
        TLS_LastError();
        Con_Printf("HTTP: no TLS session could be made for %s\n", con->hostport);
        HTTP_Fail(dl, DLF_TLSPROTOCOL);
        return 0;
    }
    con->tlswant = POLLOUT;
    return 1;
}

int TLS_Handshake(download_t *dl, httpconn_t *con)
{
    auto *ssl = static_cast<SSL *>(con->tls);
    qERR_clear_error();
    int ret = qSSL_connect(ssl);
    if (ret == 1) {
        // Nothing is awaited now: the request is sent when the socket can
        // take it, not when the server next writes.
        con->tlswant = 0;
        return 1;
    }
    int err = qSSL_get_error(ssl, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        con->tlswant = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    TLS_HandshakeFailed(dl, con, ssl, err);
    return -1;
}

long TLS_Send(httpconn_t *con, const void *buf, uint64_t len)
{
    auto *ssl = static_cast<SSL *>(con->tls);
    qERR_clear_error();
    size_t written = 0;
    int ret = qSSL_write_ex(ssl, buf, len, &written);
    if (ret == 1) {
        con->tlswant = 0;
        return static_cast<long>(written);
    }
    return TLS_Failed(con, ssl, ret, "write to");
}

long TLS_Recv(httpconn_t *con, void *buf, uint64_t len)
{
    auto *ssl = static_cast<SSL *>(con->tls);
    auto *out = static_cast<char *>(buf);
    if (con->tlsfailed) {
        errno = con->tlsfailed;
        return -1;
    }
    if (con->tlscut)
        return 0;
    uint64_t got = 0;
    // A record holds at most 16 KiB: read on while the session has more, so
    // one step moves what the socket had, not one record.
    while (got < len) {
        qERR_clear_error();
        size_t n = 0;
        int ret = qSSL_read_ex(ssl, out + got, len - got, &n);
        if (ret == 1) {
            con->tlswant = 0;
            got += n;
            continue;
        }
        int err = qSSL_get_error(ssl, ret);
        if (err == SSL_ERROR_ZERO_RETURN)
            break;
        if (err == SSL_ERROR_SSL && ERR_GET_REASON(qERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            // Closed without TLS's closing alert: the end of a body whose
            // length the head gave, or one cut short (see HTTP_FinalCheck).
            TLS_LastError();
            con->tlscut = 1;
            break;
        }
        long failed = TLS_Failed(con, ssl, ret, "read from");
        if (errno == EAGAIN) {
            if (got)
                break;
            return failed;
        }
        // The bytes before the failure are handed over; the failure comes
        // with the next call.
        con->tlsfailed = errno;
        if (got)
            break;
        return failed;
    }
    return static_cast<long>(got);
}

int TLS_HasPending(const httpconn_t *con)
{
    return con->tls && qSSL_has_pending(static_cast<const SSL *>(con->tls));
}

void TLS_End(httpconn_t *con)
{
    if (con->tls)
        qSSL_free(static_cast<SSL *>(con->tls));
    con->tls = nullptr;
}
