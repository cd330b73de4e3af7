// A small SHA-256 (FIPS 180-4) for checking the downloaded engine, so the
// plug-in needs no cryptographic library at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA256_DIGEST_SIZE 32

typedef struct {
    uint32_t state[8];
    uint64_t bytes;       // message length so far
    uint8_t block[64];    // partial block
    unsigned int filled;  // bytes in block
} sha256ctx_t;

void Digest_Sha256Init(sha256ctx_t *ctx);
void Digest_Sha256Update(sha256ctx_t *ctx, const void *data, size_t len);
void Digest_Sha256Final(sha256ctx_t *ctx, uint8_t digest[SHA256_DIGEST_SIZE]);

// Reads 64 hex digits (either case, nothing else) into a digest; 0 when the
// text is not exactly that.
int Digest_Sha256FromHex(const char *hex, uint8_t digest[SHA256_DIGEST_SIZE]);
