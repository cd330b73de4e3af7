// The plug-in's reader of what the fetch helper sends, and the record
// transport both sides use. The helper parses a stranger's bytes and may be
// exploited: nothing it says is believed beyond what the request allows. A
// record of the wrong size, a string without its end, a request id not
// asked for, a state going backwards, a count that shrinks or passes the
// request's limit, a text with a control byte, a head twice or after the body began, a picture not
// asked for or larger than the limit: each makes the helper broken, and the
// download fails.
#include "http/fetch_proto.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A string field holds its end, and nothing before it but printable bytes,
// as the client's own header reader keeps them: a validator goes into the
// resume record line by line, where a line break would forge another line.
bool Fetch_Terminated(const char *field, size_t size)
{
    const char *end = static_cast<const char *>(memchr(field, 0, size));
    if (!end)
        return false;
    for (const char *c = field; c < end; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    }
    return true;
}

#define FETCH_ENDED(rec, field) Fetch_Terminated((rec).field, sizeof((rec).field))

// The counts of a progress or a result, against the request and what was
// heard before: nothing shrinks, nothing passes the body's limit, and bytes
// are written only into a file that was sent.
bool Fetch_CountsFit(const fetchexpect_t *e, int64_t completed, int64_t totalsize, int64_t written)
{
    if (completed < 0 || totalsize < 0 || written < 0)
        return false;
    uint64_t limit = e->maxbodysize;
    uint64_t whole = e->rangestart + limit;
    if (static_cast<uint64_t>(completed) > whole || static_cast<uint64_t>(totalsize) > whole)
        return false;
    if (static_cast<uint64_t>(written) > limit || (!e->hasfile && written))
        return false;
    return written >= e->written && completed >= e->completed;
}

uint32_t Fetch_CheckProgress(fetchexpect_t *e, const fetchprogress_t &p)
{
    if (p.status < DLS_PENDING || p.status > DLS_RECEIVING || p.status == DLS_FAILED)
        return 0;
    if (p.status < e->status)
        return 0;
    // The body is received only after the plug-in said to go on.
    if (p.status == DLS_RECEIVING && !e->goonsent)
        return 0;
    if (!Fetch_CountsFit(e, p.completed, p.totalsize, p.written))
        return 0;
    e->status = p.status;
    e->written = p.written;
    e->completed = p.completed;
    return FETCH_PROGRESS;
}

uint32_t Fetch_CheckHead(fetchexpect_t *e, const fetchhead_t &h)
{
    if (e->headseen || h.httpcode < 100 || h.httpcode > 999 || (h.rangerefused != 0 && h.rangerefused != 1))
        return 0;
    if (!FETCH_ENDED(h, contenttype) || !FETCH_ENDED(h, etag) || !FETCH_ENDED(h, lastmodified) ||
        !FETCH_ENDED(h, redirecturl))
        return 0;
    if (!Fetch_CountsFit(e, h.completed, h.totalsize, e->written))
        return 0;
    // A 206 continues the body at the byte asked for, and only when asked.
    if (h.httpcode == 206 && (!e->rangestart || static_cast<uint64_t>(h.completed) != e->rangestart))
        return 0;
    e->headseen = 1;
    e->completed = h.completed;
    return FETCH_HEAD;
}

uint32_t Fetch_CheckResult(fetchexpect_t *e, const fetchresult_t &r, int fd)
{
    if (r.status != DLS_COMPLETE && r.status != DLS_FAILED)
        return 0;
    if (r.failkind < DLF_NONE || r.failkind > DLF_INSECURE || (r.status == DLS_COMPLETE && r.failkind != DLF_NONE))
        return 0;
    if (r.httpcode < 0 || r.httpcode > 999 || (r.rangerefused != 0 && r.rangerefused != 1) ||
        (r.writefailed != 0 && r.writefailed != 1))
        return 0;
    if (!FETCH_ENDED(r, etag) || !FETCH_ENDED(r, lastmodified) || !FETCH_ENDED(r, redirecturl))
        return 0;
    if (!Fetch_CountsFit(e, r.completed, r.totalsize, r.written))
        return 0;
    // A complete body went through a head the plug-in accepted.
    if (r.status == DLS_COMPLETE && !e->goonsent)
        return 0;
    bool picture = r.picturewidth || r.pictureheight;
    if (picture != (fd >= 0))
        return 0;
    if (picture) {
        if (!e->picture || r.status != DLS_COMPLETE || r.picturewidth < 1 || r.pictureheight < 1 ||
            r.picturewidth > e->maxside || r.pictureheight > e->maxside)
            return 0;
    }
    e->ended = 1;
    e->written = r.written;
    e->completed = r.completed;
    return FETCH_RESULT;
}

}  // namespace

uint32_t Fetch_CheckMessage(fetchexpect_t *e, const void *msg, size_t len, int fd, fetchmessage_t *out)
{
    if (e->ended || len < sizeof(uint32_t) * 2 || len > sizeof(fetchmessage_t))
        return 0;
    memset(out, 0, sizeof(*out));
    memcpy(out, msg, len);
    uint32_t kind = out->kind;
    uint32_t id = out->progress.id;
    if (id != e->id)
        return 0;
    switch (kind) {
    case FETCH_PROGRESS:
        return len == sizeof(fetchprogress_t) && fd < 0 ? Fetch_CheckProgress(e, out->progress) : 0;
    case FETCH_HEAD:
        return len == sizeof(fetchhead_t) && fd < 0 ? Fetch_CheckHead(e, out->head) : 0;
    case FETCH_RESULT:
        return len == sizeof(fetchresult_t) ? Fetch_CheckResult(e, out->result, fd) : 0;
    default:
        return 0;
    }
}

int Fetch_Send2(int sock, const void *record, size_t len, const void *tail, size_t taillen, int fd)
{
    iovec iov[2] = {{const_cast<void *>(record), len}, {const_cast<void *>(tail), taillen}};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = taillen ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof(control));
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    }
    ssize_t sent;
    do {
        sent = sendmsg(sock, &mh, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(len + taillen);
}

int Fetch_Send(int sock, const void *record, size_t len, int fd)
{
    return Fetch_Send2(sock, record, len, nullptr, 0, fd);
}

long Fetch_Recv(int sock, void *buf, size_t size, int *fd)
{
    *fd = -1;
    iovec iov = {buf, size};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // Room for a few descriptors, so that a sender of more than one is seen
    // (and its descriptors closed) rather than cut short silently.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    int count = 0;
    bool bad = (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    for (cmsghdr *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int one;
            memcpy(&one, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            if (count++ == 0)
                *fd = one;
            else
                close(one);
        }
    }
    if (count > 1 || bad) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
        errno = EMSGSIZE;
        return -1;
    }
    return got;
}
