// Feeds encoded bytes to the chunked decoder in chosen pieces, the way the body
// reader does: append a piece, decode, take the decoded front away. Shared by
// the decoder's tests and its fuzz target.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/http_conn.h"

namespace kivtest {

struct Decoded {
    std::string body;
    int state = CHUNK_SIZE;
    uint64_t chunkleft = 0;
    bool refused = false;  // a line grew past the limit
    bool overran = false;  // chunkready pointed past the held bytes
};

// cuts: the offsets at which a new receive begins, ascending.
inline Decoded DecodeInPieces(const std::string &encoded, const std::vector<size_t> &cuts)
{
    httpconn_t con = {};
    con.iobufsize = encoded.size() + 1;
    con.iobuf = static_cast<char *>(malloc(con.iobufsize));
    Decoded out;
    size_t pos = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(encoded.size());
    for (size_t end : ends) {
        memcpy(con.iobuf + con.iobuffill, encoded.data() + pos, end - pos);
        con.iobuffill += end - pos;
        pos = end;
        if (!HTTP_DecodeChunks(&con)) {
            out.refused = true;
            break;
        }
        if (con.chunkready > con.iobuffill) {
            out.overran = true;
            break;
        }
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

}  // namespace kivtest
