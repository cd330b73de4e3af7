// The chunked decoder on arbitrary bytes: fed whole and fed in pieces chosen
// by the first byte, it must give the same body and end in the same state.
// The next three bytes may ask for a run of one byte about as long as the
// longest chunk line allowed (see fuzz_long_run.h).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_long_run.h"
#include "tests/http/chunk_feeder.h"

namespace {

kivtest::Decoded Decode(const std::string &in, uint32_t seed, size_t step)
{
    std::vector<size_t> cuts;
    for (size_t pos = 0; seed && pos < in.size();) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        pos += 1 + seed % step;
        if (pos < in.size())
            cuts.push_back(pos);
    }
    return kivtest::DecodeInPieces(in, cuts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    std::string in(reinterpret_cast<const char *>(data + 4), size - 4);
    size_t step = kivfuzz::InsertLongRun(in, HTTP_MAX_CHUNK_LINE, data[1], data[2], static_cast<char>(data[3]))
                      ? 4096
                      : 16;
    kivtest::Decoded whole = Decode(in, 0, step);
    kivtest::Decoded pieces = Decode(in, data[0] | 1u, step);
    if (whole.overran || pieces.overran)
        __builtin_trap();
    if (whole.refused || pieces.refused)
        return 0;
    if (whole.body != pieces.body || whole.state != pieces.state || whole.chunkleft != pieces.chunkleft)
        __builtin_trap();
    if (whole.body.size() > in.size())
        __builtin_trap();
    return 0;
}
