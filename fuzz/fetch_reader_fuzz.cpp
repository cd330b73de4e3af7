// Arbitrary records from the fetch helper against one request: whatever the
// plug-in's reader takes must keep to the request (counts within its limits,
// never shrinking, states forward, nothing after the result, a picture only
// when asked and within the limit).
//   input: 1 byte of request flags, then records, each 2 bytes of length,
//   1 byte saying whether a descriptor comes beside, and the bytes.
#include <cstdint>
#include <cstring>

#include "http/fetch_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fetchexpect_t e{};
    e.id = 7;
    e.maxbodysize = 1u << 20;
    e.rangestart = data[0] & 1 ? 4096 : 0;
    e.hasfile = (data[0] & 2) != 0;
    e.picture = (data[0] & 4) != 0;
    e.maxside = 4096;
    size_t at = 1;
    bool ended = false;
    while (at + 3 <= size) {
        size_t len = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        int fd = data[at + 2] & 1 ? 1000 : -1;
        at += 3;
        if (len > size - at)
            len = size - at;
        fetchexpect_t before = e;
        fetchmessage_t msg;
        uint32_t kind = Fetch_CheckMessage(&e, data + at, len, fd, &msg);
        at += len;
        if (!kind)
            continue;
        if (ended || e.written < before.written || e.completed < before.completed ||
            static_cast<uint64_t>(e.written) > e.maxbodysize || (!e.hasfile && e.written) || e.status < before.status)
            __builtin_trap();
        if (kind == FETCH_PROGRESS && (msg.progress.status > DLS_RECEIVING || msg.progress.status == DLS_FAILED))
            __builtin_trap();
        if (kind == FETCH_HEAD) {
            if (before.headseen)
                __builtin_trap();
            e.goonsent = 1;  // as the plug-in does when its requester takes the head
        }
        if (kind == FETCH_RESULT) {
            const fetchresult_t &r = msg.result;
            if (r.picturewidth && (!e.picture || r.picturewidth > 4096 || r.pictureheight > 4096 || fd < 0))
                __builtin_trap();
            ended = true;
        }
    }
    return 0;
}
