// Arbitrary bytes as a proxy's reply to CONNECT, read whole and fed in two
// parts. The reader must agree with itself (a verdict on a prefix is never
// contradicted by more bytes), never read past what it was given, and give a
// reason phrase that is printable text for the log.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/proxy.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * PROXY_MAX_REPLY_HEAD)
        return 0;
    // A copy of its own, so the reader's bounds are checked exactly.
    std::vector<char> bytes(data, data + size);
    proxyreply_t whole;
    int verdict = Proxy_ReadConnectReply(bytes.data(), bytes.size(), &whole);
    Check(verdict == PROXY_REPLY_BAD || verdict == PROXY_REPLY_MORE || verdict == PROXY_REPLY_DONE);
    if (verdict == PROXY_REPLY_DONE) {
        Check(whole.headlen > 0 && whole.headlen <= size && whole.headlen <= PROXY_MAX_REPLY_HEAD);
        Check(whole.status == 0 || (whole.status >= 100 && whole.status <= 599));
        size_t len = strnlen(whole.reason, sizeof(whole.reason));
        Check(len < sizeof(whole.reason));
        for (size_t i = 0; i < len; i++)
            Check(whole.reason[i] >= 0x20 && whole.reason[i] < 0x7f);
    }
    if (verdict == PROXY_REPLY_MORE)
        Check(size < PROXY_MAX_REPLY_HEAD);

    // Every prefix gives "more", or the verdict the whole gives: a reply
    // that has ended does not change with what follows it.
    if (size) {
        size_t cut = data[0] % (size + 1);
        std::vector<char> front(data, data + cut);
        proxyreply_t part;
        int early = Proxy_ReadConnectReply(front.data(), front.size(), &part);
        if (early == PROXY_REPLY_DONE) {
            Check(verdict == PROXY_REPLY_DONE && part.headlen == whole.headlen && part.status == whole.status &&
                  !strcmp(part.reason, whole.reason));
        } else if (early == PROXY_REPLY_BAD) {
            Check(verdict == PROXY_REPLY_BAD);
        }
    }
    return 0;
}
