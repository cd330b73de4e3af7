// Reading a proxy's reply to CONNECT. Only its status matters: 200 opens the
// tunnel, anything else is the proxy's refusal, logged with its status and
// reason. The reason phrase comes from the proxy, so only printable bytes of
// it reach the log.
#include <cstring>

#include "http/proxy.h"

namespace {

// The length of the head, up to and including its blank line ("\n\n" or
// "\r\n\r\n", either line end allowed on each line), or 0 while it has not
// ended.
size_t Proxy_HeadEnd(const char *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != '\n')
            continue;
        if (i + 1 < len && buf[i + 1] == '\n')
            return i + 2;
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

}  // namespace

int Proxy_ReadConnectReply(const char *buf, size_t len, proxyreply_t *reply)
{
    memset(reply, 0, sizeof(*reply));
    if (!len)
        return PROXY_REPLY_MORE;
    // "HTTP/" is known from the first bytes: anything else is no proxy.
    size_t prefix = len < 5 ? len : 5;
    if (memcmp(buf, "HTTP/", prefix))
        return PROXY_REPLY_BAD;
    size_t headlen = Proxy_HeadEnd(buf, len < PROXY_MAX_REPLY_HEAD ? len : PROXY_MAX_REPLY_HEAD);
    if (!headlen)
        return len >= PROXY_MAX_REPLY_HEAD ? PROXY_REPLY_BAD : PROXY_REPLY_MORE;
    reply->headlen = headlen;

    // "HTTP/1.x SP 3DIGIT [SP reason]"
    const char *lf = static_cast<const char *>(memchr(buf, '\n', headlen));
    const char *p = buf + 5;
    while (p < lf && *p != ' ')
        p++;
    while (p < lf && *p == ' ')
        p++;
    if (lf - p >= 3 && p[0] >= '1' && p[0] <= '5' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' &&
        (lf - p == 3 || p[3] == ' ' || p[3] == '\r'))
        reply->status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    if (!reply->status)
        return PROXY_REPLY_DONE;
    p += 3;
    while (p < lf && *p == ' ')
        p++;
    size_t n = 0;
    for (; p < lf && n + 1 < sizeof(reply->reason); p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f)
            reply->reason[n++] = static_cast<char>(c);
    }
    while (n && reply->reason[n - 1] == ' ')
        n--;
    reply->reason[n] = 0;
    return PROXY_REPLY_DONE;
}
