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

#include "chacha20_x1_rows.h"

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
    vec a0, b0, c0, d0;
    chacha20_x1_load_rows(input, counter, a0, b0, c0, d0);
    vec a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 10; ++i) {
        quarter_rounds(a, b, c, d);
        chacha20_x1_to_diagonals(a, c, d);
        quarter_rounds(a, b, c, d);
        chacha20_x1_to_columns(a, c, d);
    }
    ks0 = _mm_add_epi32(a, a0), ks1 = _mm_add_epi32(b, b0);
    ks2 = _mm_add_epi32(c, c0), ks3 = _mm_add_epi32(d, d0);
}

} // namespace

CHACHA20_SSSE3 void chacha20_x1_ssse3_block(const uint32_t input[16], uint64_t counter,
                                            const uint8_t *in, uint8_t *out, size_t len,
                                            uint8_t keystream[64]) {
    vec ks0, ks1, ks2, ks3;
    keystream1(input, counter, ks0, ks1, ks2, ks3);
    chacha20_x1_apply(ks0, ks1, ks2, ks3, in, out, len, keystream);
}

CHACHA20_SSSE3 void chacha20_x1_ssse3(const uint32_t input[16], uint64_t counter, size_t blocks,
                                      const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    for (size_t b = 0; b < blocks; ++b)
        chacha20_x1_ssse3_block(input, counter + b, in + 64 * b, out + 64 * b, 64, last_keystream);
}

#endif
