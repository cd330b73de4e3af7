// A small SHA-256 (FIPS 180-4) for checking the downloaded engine, so the
// plug-in needs no cryptographic library at run time. Where the processor has
// the SHA extensions, it uses them (chosen at run time, once).
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA256_DIGEST_SIZE 32

// The 64 round constants, shared by both compressions.
extern const uint32_t digest_sha256k[64];

// Runs the compression function over whole 64-byte blocks.
typedef void (*sha256blocks_t)(uint32_t state[8], const uint8_t *data, size_t blocks);

typedef struct {
    uint32_t state[8];
    uint64_t bytes;         // message length so far
    uint8_t block[64];      // partial block
    unsigned int filled;    // bytes in block
    sha256blocks_t blocks;  // the compression chosen for this processor
} sha256ctx_t;

// The portable compression, and the one on the processor's SHA extensions
// (call it only where Digest_Sha256HasShaExtensions says so).
void Digest_Sha256BlocksPortable(uint32_t state[8], const uint8_t *data, size_t blocks);
void Digest_Sha256BlocksShaNi(uint32_t state[8], const uint8_t *data, size_t blocks);
// 1 when this processor has the SHA extensions and the SSE levels they need.
int Digest_Sha256HasShaExtensions(void);

// Starts a digest with the fastest compression this processor has; a caller
// may set ctx->blocks afterwards to choose another (tests compare them).
void Digest_Sha256Init(sha256ctx_t *ctx);
void Digest_Sha256Update(sha256ctx_t *ctx, const void *data, size_t len);
void Digest_Sha256Final(sha256ctx_t *ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// Reads 64 hex digits (either case, nothing else) into a digest; 0 when the
// text is not exactly that.
int Digest_Sha256FromHex(const char *hex, uint8_t digest[SHA256_DIGEST_SIZE]);
