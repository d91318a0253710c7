// One ChaCha20 block with SSSE3 in row layout: the four rows of the 4x4 state
// in four xmm registers. A call that needs a single new block, whole or only
// partly used, takes this path instead of the scalar block function. One
// block is a single chain of dependent steps, so its time is the latency of
// that chain: pshufb rotates by 16 and 8 in one step where SSE2 needs two,
// which makes this faster than an SSE2 form, and that in turn was no faster
// than the scalar block function.
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include <tmmintrin.h>

#include "xor_bytes.h"

#define CHACHA20_SSSE3 __attribute__((target("ssse3")))
#define CHACHA20_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace {

using vec = __m128i;

CHACHA20_SSSE3_INLINE vec rotl16(vec v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

CHACHA20_SSSE3_INLINE vec rotl8(vec v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}

template <int n> CHACHA20_SSSE3_INLINE vec rotl(vec v) {
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

// The four quarter rounds of a column (or, once the rows are rotated, a
// diagonal) round, one per lane.
CHACHA20_SSSE3_INLINE void quarter_rounds(vec &a, vec &b, vec &c, vec &d) {
    a = _mm_add_epi32(a, b), d = rotl16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b), d = rotl8(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<7>(_mm_xor_si128(b, c));
}

// Keystream of the block of `input` at `counter`, as four rows. Four values
// rather than an array, which the compiler would keep on the stack.
CHACHA20_SSSE3_INLINE void keystream1(const uint32_t input[16], uint64_t counter, vec &ks0,
                                      vec &ks1, vec &ks2, vec &ks3) {
    const vec a0 = _mm_loadu_si128(reinterpret_cast<const vec *>(input));
    const vec b0 = _mm_loadu_si128(reinterpret_cast<const vec *>(input + 4));
    const vec c0 = _mm_loadu_si128(reinterpret_cast<const vec *>(input + 8));
    const vec n = _mm_loadu_si128(reinterpret_cast<const vec *>(input + 12));
    // Words 12 and 13 from the 64-bit counter, words 14 and 15 as given.
    const vec d0 =
        _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(counter)), _mm_unpackhi_epi64(n, n));
    vec a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 10; ++i) {
        quarter_rounds(a, b, c, d);
        // Diagonals into columns by rotating rows a, c and d and leaving b,
        // the row the column round finishes with: lane i then holds the
        // quarter round (a[i-1], b[i], c[i+1], d[i+2]). The three shuffles
        // can start while b is still being computed.
        a = _mm_shuffle_epi32(a, 0x93), c = _mm_shuffle_epi32(c, 0x39);
        d = _mm_shuffle_epi32(d, 0x4e);
        quarter_rounds(a, b, c, d);
        a = _mm_shuffle_epi32(a, 0x39), c = _mm_shuffle_epi32(c, 0x93);
        d = _mm_shuffle_epi32(d, 0x4e);
    }
    ks0 = _mm_add_epi32(a, a0), ks1 = _mm_add_epi32(b, b0);
    ks2 = _mm_add_epi32(c, c0), ks3 = _mm_add_epi32(d, d0);
}

CHACHA20_SSSE3_INLINE void xor16(uint8_t *out, const uint8_t *in, vec ks) {
    const vec data = _mm_loadu_si128(reinterpret_cast<const vec *>(in));
    _mm_storeu_si128(reinterpret_cast<vec *>(out), _mm_xor_si128(data, ks));
}

CHACHA20_SSSE3_INLINE void store16(uint8_t *out, vec ks) {
    _mm_storeu_si128(reinterpret_cast<vec *>(out), ks);
}

} // namespace

CHACHA20_SSSE3 void chacha20_x1_ssse3_block(const uint32_t input[16], uint64_t counter,
                                            const uint8_t *in, uint8_t *out, size_t len,
                                            uint8_t keystream[64]) {
    vec ks0, ks1, ks2, ks3;
    keystream1(input, counter, ks0, ks1, ks2, ks3);
    store16(keystream, ks0), store16(keystream + 16, ks1);
    store16(keystream + 32, ks2), store16(keystream + 48, ks3);
    if (len == chacha20_block_size) {
        xor16(out, in, ks0), xor16(out + 16, in + 16, ks1);
        xor16(out + 32, in + 32, ks2), xor16(out + 48, in + 48, ks3);
    } else {
        xor_bytes(out, in, keystream, len);
    }
}

CHACHA20_SSSE3 void chacha20_x1_ssse3(const uint32_t input[16], uint64_t counter, size_t blocks,
                                      const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    for (size_t b = 0; b < blocks; ++b)
        chacha20_x1_ssse3_block(input, counter + b, in + 64 * b, out + 64 * b, 64, last_keystream);
}

#endif
