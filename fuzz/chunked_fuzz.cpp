// The chunked decoder on arbitrary bytes: fed whole and fed in pieces chosen
// by the first byte, it must give the same body and end in the same state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_conn.h"

namespace {

struct Outcome {
    std::string body;
    int state;
    uint64_t chunkleft;
    int refused;
};

Outcome Decode(const std::string &in, uint32_t seed)
{
    httpconn_t con = {};
    con.iobufsize = in.size() + 1;
    con.iobuf = static_cast<char *>(malloc(con.iobufsize));
    Outcome out = {"", 0, 0, 0};
    for (size_t pos = 0; pos < in.size() && !out.refused;) {
        size_t n = in.size() - pos;
        if (seed) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            n = std::min<size_t>(n, 1 + seed % 16);
        }
        memcpy(con.iobuf + con.iobuffill, in.data() + pos, n);
        con.iobuffill += n;
        pos += n;
        out.refused = !HTTP_DecodeChunks(&con);
        out.body.append(con.iobuf, con.chunkready);
        con.iobuffill -= con.chunkready;
        memmove(con.iobuf, con.iobuf + con.chunkready, con.iobuffill);
        con.chunkready = 0;
    }
    out.state = con.chunkstate;
    out.chunkleft = con.chunkleft;
    free(con.iobuf);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    Outcome whole = Decode(in, 0);
    Outcome pieces = Decode(in, data[0] | 1u);
    if (whole.refused || pieces.refused)
        return 0;
    if (whole.body != pieces.body || whole.state != pieces.state || whole.chunkleft != pieces.chunkleft)
        __builtin_trap();
    if (whole.body.size() > in.size())
        __builtin_trap();
    return 0;
}
