// SHA-256 throughput: the plug-in's digest as Digest_Sha256Init chooses it
// (the SHA extensions where the processor has them), its portable compression,
// and OpenSSL's libcrypto (EVP), over the same buffers in the same run. The
// repetitions of all three are interleaved in random order, and the summary
// gives medians with their spread: bytes_per_second is the figure to compare.
//
// Run: cmake --preset bench && cmake --build --preset bench &&
//      build-bench/bench/bench_sha256
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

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
BENCHMARK(BM_Sha256Plugin)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSSL)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256Portable)->Arg(1 << 20);

}  // namespace

// Interleaved repetitions and medians with their spread unless the command
// line says otherwise (flags given later win).
int main(int argc, char **argv)
{
    std::vector<std::string> words = {argv[0], "--benchmark_repetitions=15",
                                      "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"};
    for (int i = 1; i < argc; i++)
        words.push_back(argv[i]);
    std::vector<char *> args;
    for (std::string &w : words)
        args.push_back(w.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
