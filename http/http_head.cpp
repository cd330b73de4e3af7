// Reading a response head: the status line, the recognised headers, cookies
// and redirects.
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "http/cookies.h"
#include "http/http_conn.h"
#include "http/http_range.h"
#include "sys/com_parse.h"
#include "sys/con_log.h"
#include "sys/q_string.h"
#include "sys/sys_atomic.h"

namespace {

constexpr int HTTP_WORD_SIZE = 256;
constexpr int HTTP_STATUSLINE_SIZE = 1024;
// A head receive leaves this many bytes of the buffer unused.
constexpr uint64_t HTTP_HEAD_SLACK = 15;
// How many head lines are applied between two looks at a stop.
constexpr unsigned int HTTP_HEAD_LINES_PER_STOP_CHECK = 256;

// The per-head working values that do not live in the connection.
struct httphead_t {
    char contenttype[HTTP_WORD_SIZE];
    char location[HTTP_WORD_SIZE];
    int rangekind;  // HTTP_RANGE_*, or -1 without a Content-Range
    httprange_t range;
};

// Fewer than five bytes that may still become "HTTP/" are not yet a verdict.
enum { HEAD_MAYBE, HEAD_YES, HEAD_NO };
int HTTP_LooksLikeHead(const httpconn_t *con)
{
    uint64_t n = con->iobuffill < 5 ? con->iobuffill : 5;
    if (strncasecmp(con->iobuf, "HTTP/", n))
        return HEAD_NO;
    return n == 5 ? HEAD_YES : HEAD_MAYBE;
}

// The head ends after the first line feed directly followed by a line feed,
// or by CR LF. Returns the head's length, or 0 while it has not ended. The
// search resumes where the last one stopped, and, like a text search, ends at
// a NUL byte: a head holding one never ends.
uint64_t HTTP_FindHeadEnd(httpconn_t *con)
{
    const char *buf = con->iobuf;
    uint64_t fill = con->iobuffill;
    uint64_t i = con->headscanned;
    for (; i < fill; i++) {
        if (!buf[i])
            break;
        if (buf[i] != '\n')
            continue;
        if (i + 1 < fill && buf[i + 1] == '\n')
            return i + 2;
        if (i + 2 < fill && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return i + 3;
        if (i + 1 == fill || (i + 2 == fill && buf[i + 1] == '\r'))
            break;
    }
    con->headscanned = i;
    return 0;
}

// A Content-Length value, read as a 32-bit signed number. Values outside that
// range read as the most negative one (refused as too large) rather than
// wrapping into a plausible wrong length.
int64_t HTTP_ParseLength(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return INT_MIN;
    }
    return negative ? -value : value;
}

bool HTTP_HeaderIs(char *line, const char *prefix, char **rest)
{
    size_t len = strlen(prefix);
    if (strncasecmp(line, prefix, len))
        return false;
    *rest = line + len;
    return true;
}

// One line of the head, [line, lf), lf pointing at its line feed.
void HTTP_ApplyHeader(download_t *dl, httpconn_t *con, httphead_t *head, char *line, char *lf)
{
    while (*line == ' ' || *line == '\t')
        line++;
    char *rest;
    size_t restlen;
    if (HTTP_HeaderIs(line, "Content-Length: ", &rest)) {
        con->contentlength = HTTP_ParseLength(rest, lf);
    } else if (HTTP_HeaderIs(line, "Content-Type:", &rest)) {
        *lf = 0;
        COM_TrimString(rest, head->contenttype, sizeof(head->contenttype));
        *lf = '\n';
    } else if (HTTP_HeaderIs(line, "Location: ", &rest)) {
        *lf = 0;
        COM_TrimString(rest, head->location, sizeof(head->location));
        *lf = '\n';
    } else if (HTTP_HeaderIs(line, "Content-Encoding: ", &rest)) {
        restlen = static_cast<size_t>(lf - rest);
        if (memmem(rest, restlen, "gzip", 4))
            con->gzipped = 1;
    } else if (HTTP_HeaderIs(line, "Transfer-Encoding: ", &rest)) {
        restlen = static_cast<size_t>(lf - rest);
        if (memmem(rest, restlen, "chunked", 7))
            con->chunkedbody = 1;
    } else if (HTTP_HeaderIs(line, "Content-Range:", &rest)) {
        head->rangekind = HTTP_ParseContentRange(rest, lf, &head->range);
    } else if (HTTP_HeaderIs(line, "ETag:", &rest)) {
        HTTP_CopyHeaderValue(rest, lf, dl->etag, sizeof(dl->etag));
    } else if (HTTP_HeaderIs(line, "Last-Modified:", &rest)) {
        HTTP_CopyHeaderValue(rest, lf, dl->lastmodified, sizeof(dl->lastmodified));
    } else if (HTTP_HeaderIs(line, "Set-Cookie: ", &rest)) {
        char *end = lf;
        if (end > rest && end[-1] == '\r')
            end--;
        Cookie_Parse(con->hostport, con->secure, rest, end);
    }
}

// Drops the first count bytes of iobuf.
void HTTP_Consume(httpconn_t *con, uint64_t count)
{
    con->iobuffill -= count;
    memmove(con->iobuf, con->iobuf + count, con->iobuffill);
    con->iobuf[con->iobuffill] = 0;
    con->headscanned = 0;
}

// The new URL for a location: one beginning with "/" is on the server of the
// URL in use; anything else replaces it.
void HTTP_RedirectTarget(const download_t *dl, const char *location, char *target, int size)
{
    if (location[0] != '/') {
        Q_strncpyz(target, location, size);
        return;
    }
    const char *base = dl->redirecturl[0] ? dl->redirecturl : dl->url;
    const char *host = base;
    if (!strncasecmp(host, "http://", 7))
        host += 7;
    else if (!strncasecmp(host, "https://", 8))
        host += 8;
    const char *slash = strchr(host, '/');
    int baselen = static_cast<int>(slash ? slash - base : static_cast<ptrdiff_t>(strlen(base)));
    if (baselen > size - 1)
        baselen = size - 1;
    memcpy(target, base, static_cast<size_t>(baselen));
    Q_strncpyz(target + baselen, location, size - baselen);
}

int HTTP_Redirect(download_t *dl, httpconn_t *con, const httphead_t *head, const char *code,
                  const char *afterstatus, uint64_t statuslf)
{
    char reason[HTTP_WORD_SIZE];
    COM_ParseType(afterstatus, reason, sizeof(reason), nullptr);
    con->iobuf[statuslf] = 0;
    Con_Printf("HTTP: %s %s (%s)\n", code, reason, head->location);
    if (!head->location[0]) {
        // With its status line cut, this head never ends again: the rest is
        // received until the server closes (or the head limit is reached).
        Con_Printf("Server redirected to null location\n");
        con->headscanned = statuslf;
        return 1;
    }
    if (dl->redirects >= HTTP_MAX_REDIRECTS) {
        Con_Printf("HTTP: too many redirects\n");
        return 0;
    }
    char target[sizeof(dl->redirecturl)];
    HTTP_RedirectTarget(dl, head->location, target, sizeof(target));
    // What came over TLS never leads to a plain connection: the file, its
    // cookies and whatever it is used for would then be anyone's to change.
    if (con->secure && strncasecmp(target, "https://", 8)) {
        Con_Printf("HTTP: refusing a redirect from https:// to a URL that is not https://\n");
        HTTP_Fail(dl, DLF_INSECURE);
        return 0;
    }
    HTTP_Cleanup(dl);
    Q_strncpyz(dl->redirecturl, target, sizeof(dl->redirecturl));
    dl->redirects++;
    Sys_AtomicStore(&dl->status, DLS_PENDING);
    dl->pollfunc = DL_Decide;
    return 1;
}

// A 206 answer: taken only as the rest of the body that the request asked
// for, from rangestart to the body's end, of a size within the limit. From
// here on the body is counted whole: the bytes before rangestart count as
// received, and the length is the whole body's.
int HTTP_AcceptPartial(download_t *dl, httpconn_t *con, const httphead_t *head, uint64_t headlen)
{
    const char *why = nullptr;
    const httprange_t &r = head->range;
    if (!dl->rangestart)
        why = "to a request for the whole body";
    else if (head->rangekind < 0)
        why = "without a Content-Range";
    else if (head->rangekind != HTTP_RANGE_BYTES)
        why = "with a Content-Range that gives no usable range";
    else if (static_cast<uint64_t>(r.first) != dl->rangestart)
        why = "from another byte than asked for";
    else if (r.last != r.total - 1)
        why = "that stops before the body's end";
    else if (con->contentlength != -1 && con->contentlength != r.total - r.first)
        why = "whose length disagrees with its Content-Range";
    if (why) {
        dl->rangerefused = 1;
        Con_Printf("HTTP: refusing partial content %s\n", why);
        return 0;
    }
    if (static_cast<uint64_t>(r.total) > dl->maxbodysize) {
        dl->httpcode = 413;
        Con_Printf("HTTP: request exceeds size limit\n");
        return 0;
    }
    HTTP_Consume(con, headlen);
    con->contentlength = r.total;
    con->bodybytes = static_cast<uint64_t>(r.first);
    Sys_AtomicStore(&dl->totalsize, r.total);
    Sys_AtomicStore(&dl->completed, r.first);
    return HTTP_AcceptHead(dl, con, head->contenttype);
}

// The answers of a proxy that will not pass a request on.
bool HTTP_ProxyRefused(int code)
{
    return code == 403 || code == 407 || code == 502;
}

// The head [0, headlen) has ended: apply it.
int HTTP_ProcessHead(download_t *dl, httpconn_t *con, uint64_t headlen)
{
    httphead_t head;
    head.contenttype[0] = 0;
    head.location[0] = 0;
    head.rangekind = -1;
    dl->etag[0] = 0;
    dl->lastmodified[0] = 0;
    char *buf = con->iobuf;
    unsigned int lines = 0;
    for (uint64_t pos = 0; pos < headlen;) {
        // A head of the largest size holds tens of thousands of lines: a
        // download being closed stops applying them (returning "call again",
        // so its worker ends without the completion callback).
        if (++lines % HTTP_HEAD_LINES_PER_STOP_CHECK == 0 && DL_OnWorker(dl) && !Sys_AtomicLoad(&dl->keeprunning))
            return 1;
        char *lf = static_cast<char *>(memchr(buf + pos, '\n', headlen - pos));
        HTTP_ApplyHeader(dl, con, &head, buf + pos, lf);
        pos = static_cast<uint64_t>(lf - buf) + 1;
    }

    // The status line without its CR LF.
    uint64_t statuslf = static_cast<uint64_t>(static_cast<char *>(memchr(buf, '\n', headlen)) - buf);
    char status[HTTP_STATUSLINE_SIZE];
    uint64_t statuslen = statuslf > 0 && buf[statuslf - 1] == '\r' ? statuslf - 1 : statuslf;
    if (statuslen > sizeof(status) - 1)
        statuslen = sizeof(status) - 1;
    memcpy(status, buf, statuslen);
    status[statuslen] = 0;

    char code[HTTP_WORD_SIZE];
    const char *afterstatus = COM_ParseType(status, code, sizeof(code), nullptr);
    afterstatus = COM_ParseType(afterstatus, code, sizeof(code), nullptr);
    long value = strtol(code, nullptr, 10);
    dl->httpcode = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);

    if (!strcmp(code, "100")) {
        // The real head follows; it is examined after a later receive.
        HTTP_Consume(con, headlen);
        return 1;
    }
    if (!strcmp(code, "301") || !strcmp(code, "302") || !strcmp(code, "303"))
        return HTTP_Redirect(dl, con, &head, code, afterstatus, statuslf);
    if (!strcmp(code, "200")) {
        if (con->contentlength != -1 &&
            (con->contentlength < -1 || static_cast<uint64_t>(con->contentlength) > dl->maxbodysize)) {
            dl->httpcode = 413;
            Con_Printf("HTTP: request exceeds size limit\n");
            return 0;
        }
        HTTP_Consume(con, headlen);
        Sys_AtomicStore(&dl->totalsize, con->contentlength);
        return HTTP_AcceptHead(dl, con, head.contenttype);
    }
    if (!strcmp(code, "206"))
        return HTTP_AcceptPartial(dl, con, &head, headlen);
    if (!strcmp(code, "416") && dl->rangestart)
        dl->rangerefused = 1;
    if (con->proxy[0] && HTTP_ProxyRefused(dl->httpcode)) {
        // A plain request through a proxy: these answers are the proxy's
        // (a 403 cannot be told from the server's, and is taken as the
        // proxy's, which is what it is on the networks that have one).
        Con_Printf("HTTP: the proxy %s refused the request: %s%s\n", con->proxy, code, afterstatus ? afterstatus : "");
        HTTP_Fail(dl, DLF_PROXY);
        return 0;
    }
    Con_Printf("HTTP: %s%s\n", code, afterstatus ? afterstatus : "");
    return 0;
}

}  // namespace

int HTTP_ReadHead(download_t *dl, httpconn_t *con)
{
    if (!HTTP_MakeRoom(con))
        return 0;
    long got = HTTP_Recv(con, con->iobuf + con->iobuffill, con->iobufsize - con->iobuffill - HTTP_HEAD_SLACK);
    if (got == 0)
        return 0;
    if (got < 0)
        return HTTP_RetryLater();
    con->iobuffill += static_cast<uint64_t>(got);
    con->iobuf[con->iobuffill] = 0;
    con->chunkedbody = 0;
    con->gzipped = 0;
    con->contentlength = -1;

    switch (HTTP_LooksLikeHead(con)) {
    case HEAD_MAYBE:
        return 1;
    case HEAD_NO:
        // No head at all: every byte is body.
        con->phase = PHASE_BODY;
        Sys_AtomicStore(&dl->status, DLS_RECEIVING);
        dl->httpcode = 200;
        return HTTP_AcceptHead(dl, con, "");
    default:
        break;
    }

    uint64_t headlen = HTTP_FindHeadEnd(con);
    if ((!headlen && con->iobuffill > HTTP_MAX_HEAD_SIZE) || headlen > HTTP_MAX_HEAD_SIZE) {
        Con_Printf("HTTP: response head exceeds size limit\n");
        return 0;
    }
    if (!headlen)
        return 1;
    return HTTP_ProcessHead(dl, con, headlen);
}
