// SHA-256's compression on the processor's SHA extensions: sha256rnds2 runs
// two rounds, sha256msg1 and sha256msg2 extend the message schedule four
// words at a time. Built for those instructions only (the target attribute),
// so the rest of the plug-in runs on any x86-64; Digest_Sha256Init calls it
// only where cpuid says the processor has them.
#include <cpuid.h>
#include <immintrin.h>

#include "plugin/plug_sha256.h"

#define DIGEST_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

int Digest_Sha256HasShaExtensions(void)
{
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return 0;
    bool ssse3 = ecx & bit_SSSE3, sse41 = ecx & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return 0;
    bool sha = ebx & bit_SHA;
    return ssse3 && sse41 && sha;
}

namespace {

// Four rounds with the message words in msg and the constants from k.
DIGEST_SHANI_TARGET inline void Digest_ShaNiRounds4(__m128i *abef, __m128i *cdgh, __m128i msg, int k)
{
    __m128i words = _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i *>(&digest_sha256k[k])));
    *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, words);
    *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, _mm_shuffle_epi32(words, 0x0e));
}

// The next four schedule words from the last sixteen (w0 oldest).
DIGEST_SHANI_TARGET inline __m128i Digest_ShaNiSchedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(t, w3);
}

}  // namespace

DIGEST_SHANI_TARGET void Digest_Sha256BlocksShaNi(uint32_t state[8], const uint8_t *data, size_t blocks)
{
    // The words arrive big-endian.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);

    // The instructions keep the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; blocks; blocks--, data += 64) {
        __m128i abefsaved = abef, cdghsaved = cdgh;
        const auto *in = reinterpret_cast<const __m128i *>(data);
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byteswap);
        Digest_ShaNiRounds4(&abef, &cdgh, w0, 0);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteswap);
        Digest_ShaNiRounds4(&abef, &cdgh, w1, 4);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteswap);
        Digest_ShaNiRounds4(&abef, &cdgh, w2, 8);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteswap);
        Digest_ShaNiRounds4(&abef, &cdgh, w3, 12);
        // Rounds 16 to 63, four at a time, the window of schedule words
        // moving on by one vector each time.
        for (int k = 16; k < 64; k += 16) {
            w0 = Digest_ShaNiSchedule(w0, w1, w2, w3);
            Digest_ShaNiRounds4(&abef, &cdgh, w0, k);
            w1 = Digest_ShaNiSchedule(w1, w2, w3, w0);
            Digest_ShaNiRounds4(&abef, &cdgh, w1, k + 4);
            w2 = Digest_ShaNiSchedule(w2, w3, w0, w1);
            Digest_ShaNiRounds4(&abef, &cdgh, w2, k + 8);
            w3 = Digest_ShaNiSchedule(w3, w0, w1, w2);
            Digest_ShaNiRounds4(&abef, &cdgh, w3, k + 12);
        }
        abef = _mm_add_epi32(abef, abefsaved);
        cdgh = _mm_add_epi32(cdgh, cdghsaved);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    dcba = _mm_blend_epi16(feba, dchg, 0xf0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), hgfe);
}
