// The chunked transfer decoder. It runs once per receive over the bytes held
// after chunkready, moving decoded data down to join the decoded front in a
// single pass; an incomplete line stays behind it for the next receive.
#include <cstring>

#include "http/http_conn.h"
#include "sys/q_string.h"

namespace {

// A chunk-size line: leading blanks, then hex digits up to the first other
// character (an extension after ";" and the line's CR are ignored). Sets
// *digits to whether any digit was there; a line without one reads as 0.
// Sizes too large for 64 bits saturate; the body limit refuses them.
uint64_t HTTP_ChunkSize(const char *line, const char *end, bool *digits)
{
    while (line < end && (*line == ' ' || *line == '\t'))
        line++;
    uint64_t size = 0;
    *digits = false;
    for (int d; line < end && (d = Q_HexValue(*line)) >= 0; line++) {
        *digits = true;
        size = size > (UINT64_MAX >> 4) ? UINT64_MAX : (size << 4) | static_cast<uint64_t>(d);
    }
    return size;
}

}  // namespace

int HTTP_DecodeChunks(httpconn_t *con)
{
    char *buf = con->iobuf;
    uint64_t fill = con->iobuffill;
    uint64_t out = con->chunkready;  // end of the decoded front
    uint64_t in = con->chunkready;   // first byte not yet decoded

    while (in < fill) {
        char *lf;
        switch (con->chunkstate) {
        case CHUNK_SIZE: {
            // A size line. An empty or digitless one (the CR LF after data that
            // came late, stray blank lines) reads as 0 and is simply passed
            // over; a real 0 is the last chunk.
            lf = static_cast<char *>(memchr(buf + in, '\n', fill - in));
            if (!lf)
                goto incomplete;
            bool digits;
            con->chunkleft = HTTP_ChunkSize(buf + in, lf, &digits);
            in = static_cast<uint64_t>(lf - buf) + 1;
            if (con->chunkleft)
                con->chunkstate = CHUNK_DATA;
            else if (digits)
                con->chunkstate = CHUNK_TRAILER;
            break;
        }
        case CHUNK_DATA: {
            uint64_t n = fill - in < con->chunkleft ? fill - in : con->chunkleft;
            if (out != in)
                memmove(buf + out, buf + in, n);
            out += n;
            in += n;
            con->chunkleft -= n;
            if (!con->chunkleft)
                con->chunkstate = CHUNK_DATAEND;
            break;
        }
        case CHUNK_DATAEND:
            // Everything up to the next line feed closes the data; what comes
            // before it carries nothing and need not be kept.
            lf = static_cast<char *>(memchr(buf + in, '\n', fill - in));
            if (!lf) {
                in = fill;
                break;
            }
            in = static_cast<uint64_t>(lf - buf) + 1;
            con->chunkstate = CHUNK_SIZE;
            break;
        case CHUNK_TRAILER:
            // Trailer lines are dropped; the blank line ends the body.
            lf = static_cast<char *>(memchr(buf + in, '\n', fill - in));
            if (!lf)
                goto incomplete;
            if (lf == buf + in || (lf == buf + in + 1 && buf[in] == '\r'))
                con->chunkstate = CHUNK_DONE;
            in = static_cast<uint64_t>(lf - buf) + 1;
            break;
        default:
            // Bytes after the end of the body are ignored.
            in = fill;
            break;
        }
    }

incomplete:
    if (in > out)
        memmove(buf + out, buf + in, fill - in);
    con->iobuffill = out + (fill - in);
    con->chunkready = out;
    buf[con->iobuffill] = 0;
    return con->iobuffill - con->chunkready <= HTTP_MAX_CHUNK_LINE;
}
