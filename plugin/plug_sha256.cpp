/*
 * Computes SHA-256 digests of data handed over in pieces of whatever length, and turns a digest
 * written in hex back into bytes. A digest goes through Init, then Update for each piece, then
 * Final, with the chaining state, the byte count and the unfinished block held in the caller's
 * sha256ctx_t. Init also stores the block routine picked for the processor, so Update and Final
 * compress through that pointer without testing again.
 */
#include "plugin/plug_sha256.h"

#include <cstring>

#include "sys/q_string.h"

alignas(16) const uint32_t digest_sha256k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void Digest_Sha256Block(uint32_t state[8], const uint8_t *block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        // Message words are big-endian whatever the host's byte order, so they are put together
        // byte by byte, which also lets block have any alignment.
        w[i] = (uint32_t{block[i * 4]} << 24) | (uint32_t{block[i * 4 + 1]} << 16) |
               (uint32_t{block[i * 4 + 2]} << 8) | uint32_t{block[i * 4 + 3]};
    }
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + digest_sha256k[i] + w[i];
        uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added to the old state, not stored over it, which chains each
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// The compression chosen for this processor, found at the first digest.
sha256blocks_t Digest_Sha256Chosen(void)
{
    // Threads that race here find the same answer and store the same pointer, so relaxed atomics
    // are enough and no lock is needed.
    static sha256blocks_t chosen;
    sha256blocks_t blocks = __atomic_load_n(&chosen, __ATOMIC_RELAXED);
    if (!blocks) {
        blocks = Digest_Sha256HasShaExtensions() ? Digest_Sha256BlocksShaNi : Digest_Sha256BlocksPortable;
        __atomic_store_n(&chosen, blocks, __ATOMIC_RELAXED);
    }
    return blocks;
}

}  // namespace

void Digest_Sha256BlocksPortable(uint32_t state[8], const uint8_t *data, size_t blocks)
{
    for (; blocks; blocks--, data += 64)
        Digest_Sha256Block(state, data);
}

void Digest_Sha256Init(sha256ctx_t *ctx)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, initial, sizeof(initial));
    ctx->bytes = 0;
    ctx->filled = 0;
    ctx->blocks = Digest_Sha256Chosen();
}

// Between calls filled stays below 64. With 60 bytes held and 200 arriving, 4 complete the held
// block, 192 are compressed straight from the input as three blocks, and the last 4 are kept.
void Digest_Sha256Update(sha256ctx_t *ctx, const void *data, size_t len)
{
    const auto *in = static_cast<const uint8_t *>(data);
    ctx->bytes += len;
    if (ctx->filled) {
        size_t take = sizeof(ctx->block) - ctx->filled;
        if (take > len)
            take = len;
        memcpy(ctx->block + ctx->filled, in, take);
        ctx->filled += static_cast<unsigned int>(take);
        in += take;
        len -= take;
        if (ctx->filled < sizeof(ctx->block))
            return;
        ctx->blocks(ctx->state, ctx->block, 1);
        ctx->filled = 0;
    }
    size_t whole = len / sizeof(ctx->block);
    if (whole) {
        ctx->blocks(ctx->state, in, whole);
        in += whole * sizeof(ctx->block);
        len -= whole * sizeof(ctx->block);
    }
    memcpy(ctx->block, in, len);
    ctx->filled = static_cast<unsigned int>(len);
}

// Uses up the context: the padding overwrites block and changes state, so another digest needs
// Init first.
void Digest_Sha256Final(sha256ctx_t *ctx, uint8_t digest[SHA256_DIGEST_SIZE])
{
    uint64_t bits = ctx->bytes * 8;
    ctx->block[ctx->filled++] = 0x80;
    // The last 8 bytes of the final block hold the bit length. With 55 bytes held, the 0x80 makes
    // 56 and the length still fits; with 56 it makes 57, so this block is zero-filled and
    // compressed, and the length goes into another.
    if (ctx->filled > 56) {
        memset(ctx->block + ctx->filled, 0, sizeof(ctx->block) - ctx->filled);
        ctx->blocks(ctx->state, ctx->block, 1);
        ctx->filled = 0;
    }
    memset(ctx->block + ctx->filled, 0, 56 - ctx->filled);
    for (int i = 0; i < 8; i++)
        ctx->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    ctx->blocks(ctx->state, ctx->block, 1);
    for (int i = 0; i < 8; i++) {
        digest[i * 4] = static_cast<uint8_t>(ctx->state[i] >> 24);
        digest[i * 4 + 1] = static_cast<uint8_t>(ctx->state[i] >> 16);
        digest[i * 4 + 2] = static_cast<uint8_t>(ctx->state[i] >> 8);
        digest[i * 4 + 3] = static_cast<uint8_t>(ctx->state[i]);
    }
}

// Returns 1 only for exactly 64 hex digits with nothing after them. On a 0 return digest may
// already be partly written.
int Digest_Sha256FromHex(const char *hex, uint8_t digest[SHA256_DIGEST_SIZE])
{
    if (!hex)
        return 0;
    for (int i = 0; i < SHA256_DIGEST_SIZE; i++) {
        int hi = Q_HexValue(hex[i * 2]);
        if (hi < 0)
            return 0;
        int lo = Q_HexValue(hex[i * 2 + 1]);
        if (lo < 0)
            return 0;
        digest[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return hex[SHA256_DIGEST_SIZE * 2] == 0;
}
