// Arbitrary bytes as the server's reply, cut into arbitrary receives. The
// first two bytes choose the body limit and the byte a range request starts
// at, and seed the cuts; the next three may ask for a run of one byte about
// as long as the largest head allowed (see fuzz_long_run.h); the rest is the
// reply. Nothing leaves the process: the
// exchange runs over a socket pair and a redirect ends the run.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_long_run.h"
#include "http/cookies.h"
#include "http/http_conn.h"
#include "sys/con_log.h"
#include "tests/http/exchange_fixture.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    con_logpath = "/nonexistent/kivlog";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    static const uint64_t limits[] = {DL_DEFAULT_MAXBODYSIZE, 0, 1, 16, 1000};
    uint64_t limit = limits[data[0] % 5];
    static const uint64_t rangestarts[] = {0, 1, 4, 1000};
    uint64_t rangestart = rangestarts[data[0] / 5 % 4];
    uint32_t seed = data[1] | 1u;
    std::string reply(reinterpret_cast<const char *>(data + 5), size - 5);
    // A long run is sent in receives of up to 64 KiB, as a fast server's are.
    size_t largest = kivfuzz::InsertLongRun(reply, HTTP_MAX_HEAD_SIZE, data[2], data[3], static_cast<char>(data[4]))
                         ? 65536
                         : 64;

    std::vector<std::string> pieces;
    for (size_t pos = 0; pos < reply.size();) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t n = 1 + seed % largest;
        pieces.push_back(reply.substr(pos, n));
        pos += n;
    }

    {
        kivtest::Exchange ex;
        ex.dl->maxbodysize = limit;
        ex.dl->rangestart = rangestart;
        ex.Play(pieces);
        std::string body = ex.Body();
        int status = ex.Status();
        if (body.size() > reply.size())
            __builtin_trap();
        if (status == DLS_COMPLETE && ex.dl->httpcode != 200 && ex.dl->httpcode != 206)
            __builtin_trap();
        if (status == DLS_COMPLETE && ex.dl->httpcode == 200 && body.size() > limit)
            __builtin_trap();
        // The rest of a body: asked for, from the byte asked for to the end of
        // a whole within the limit.
        int64_t total = Sys_AtomicLoad(&ex.dl->totalsize);
        if (status == DLS_COMPLETE && ex.dl->httpcode == 206 &&
            (!rangestart || total < 0 || static_cast<uint64_t>(total) > limit ||
             body.size() != static_cast<uint64_t>(total) - rangestart))
            __builtin_trap();
        if (status != DLS_COMPLETE && status != DLS_FAILED && status != DLS_PENDING && ex.dl->connection)
            __builtin_trap();
    }
    Cookie_Monster();
    return 0;
}
