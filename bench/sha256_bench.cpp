// SHA-256 throughput: the plug-in's digest as Digest_Sha256Init chooses it
// (the SHA extensions where the processor has them), its portable compression,
// and OpenSSL's libcrypto (EVP), over the same buffers in the same run. The
// repetitions of all three are interleaved in random order, and the summary
// gives medians with quartiles and extremes: bytes_per_second is the figure
// to compare. Before timing, both of our paths are checked against OpenSSL.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_sha256
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/plug_sha256.h"

namespace {

const std::vector<uint8_t> &Buffer(size_t size)
{
    static std::vector<uint8_t> data;
    if (data.size() < size) {
        data.resize(size);
        uint32_t x = 2463534242u;
        for (uint8_t &b : data) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
    }
    return data;
}

void Ours(benchmark::State &state, bool portable)
{
    size_t size = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(size).data();
    uint8_t digest[SHA256_DIGEST_SIZE];
    for (auto _ : state) {
        sha256ctx_t sha;
        Digest_Sha256Init(&sha);
        if (portable)
            sha.blocks = Digest_Sha256BlocksPortable;
        Digest_Sha256Update(&sha, data, size);
        Digest_Sha256Final(&sha, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Sha256Plugin(benchmark::State &state)
{
    if (!Digest_Sha256HasShaExtensions())
        state.SetLabel("no SHA extensions: portable");
    Ours(state, false);
}

void BM_Sha256Portable(benchmark::State &state)
{
    Ours(state, true);
}

void BM_Sha256OpenSSL(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(size).data();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data, size);
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// 16 KiB is a few network receives; 1 MiB is a long run of whole blocks.
BENCHMARK(BM_Sha256Plugin)->Arg(16 << 10)->Arg(1 << 20)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Sha256OpenSSL)->Arg(16 << 10)->Arg(1 << 20)->Apply(kivbench::WithSpread);
BENCHMARK(BM_Sha256Portable)->Arg(1 << 20)->Apply(kivbench::WithSpread);

// The plug-in's digest must be OpenSSL's on every length around the block
// size and on a long buffer, else its speed means nothing.
bool AgreesWithOpenSSL()
{
    const std::vector<uint8_t> &data = Buffer(1 << 20);
    std::vector<size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 16 << 10, 1 << 20};
    for (size_t size : sizes) {
        for (bool portable : {false, true}) {
            uint8_t ours[SHA256_DIGEST_SIZE];
            sha256ctx_t sha;
            Digest_Sha256Init(&sha);
            if (portable)
                sha.blocks = Digest_Sha256BlocksPortable;
            // Fed in uneven pieces, so the buffering between calls is used.
            for (size_t pos = 0; pos < size;) {
                size_t n = std::min<size_t>(size - pos, 1 + pos % 97);
                Digest_Sha256Update(&sha, data.data() + pos, n);
                pos += n;
            }
            Digest_Sha256Final(&sha, ours);
            unsigned char theirs[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_Digest(data.data(), size, theirs, &len, EVP_sha256(), nullptr);
            if (len != SHA256_DIGEST_SIZE || memcmp(ours, theirs, len) != 0) {
                fprintf(stderr, "SHA-256 of %zu bytes (%s) differs from OpenSSL's\n", size,
                        portable ? "portable" : "as chosen");
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Interleaved repetitions and medians with their spread unless the command
// line says otherwise.
int main(int argc, char **argv)
{
    sha256ctx_t sha;
    Digest_Sha256Init(&sha);
    printf("The plug-in's SHA-256: %s\n", sha.blocks == Digest_Sha256BlocksShaNi ? "on the SHA extensions" : "portable");
    if (!AgreesWithOpenSSL())
        return 1;
    return kivbench::RunInterleaved(argc, argv, 15, "0.1");
}
