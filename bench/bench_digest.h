// The engine's digest as the plug-in's build setting writes it, for the
// benchmarks that give the plug-in one: lower-case hex of the SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/plug_sha256.h"

namespace kivbench {

inline std::string DigestHex(sha256ctx_t *sha)
{
    uint8_t d[SHA256_DIGEST_SIZE];
    Digest_Sha256Final(sha, d);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace kivbench
