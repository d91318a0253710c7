// Four ChaCha20 blocks at once with SSE2, the x86-64 baseline: the batch path
// of every x86-64 processor without AVX2.
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include <emmintrin.h>

#include "common/xor_bytes.h"

// Helpers are always inlined into the kernel, so no vector value crosses a
// real call.
#define CHACHA20_SSE2 __attribute__((target("sse2")))
#define CHACHA20_SSE2_INLINE __attribute__((target("sse2"), always_inline)) inline

namespace {

// Lane layout: v[i] holds word i of the 4x4 state for blocks 0..3, one block
// per 32-bit lane:
//
//   v[0]  v[1]  v[2]  v[3]      constants
//   v[4]  v[5]  v[6]  v[7]      key
//   v[8]  v[9]  v[10] v[11]     key
//   v[12] v[13] v[14] v[15]     counter low, counter high or nonce, nonce
using vec = __m128i;

// SSE2 has no byte shuffle: a rotation by 16 swaps the 16-bit halves.
CHACHA20_SSE2_INLINE vec rotl16(vec v) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
}

template <int n> CHACHA20_SSE2_INLINE vec rotl(vec v) {
    return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

CHACHA20_SSE2_INLINE void quarter_round(vec &a, vec &b, vec &c, vec &d) {
    a = _mm_add_epi32(a, b), d = rotl16(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<12>(_mm_xor_si128(b, c));
    a = _mm_add_epi32(a, b), d = rotl<8>(_mm_xor_si128(d, a));
    c = _mm_add_epi32(c, d), b = rotl<7>(_mm_xor_si128(b, c));
}

// Words j..j+3 of the four lanes in, one row of four words per block out.
CHACHA20_SSE2_INLINE void transpose4(const vec *v, vec *out) {
    const vec t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpackhi_epi32(v[0], v[1]);
    const vec t2 = _mm_unpacklo_epi32(v[2], v[3]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
    out[0] = _mm_unpacklo_epi64(t0, t2), out[1] = _mm_unpackhi_epi64(t0, t2);
    out[2] = _mm_unpacklo_epi64(t1, t3), out[3] = _mm_unpackhi_epi64(t1, t3);
}

// Keystream of blocks counter .. counter + 3: ks[4b] .. ks[4b + 3] are the
// four quarters of block b, in byte order.
CHACHA20_SSE2_INLINE void keystream4(const uint32_t input[16], uint64_t counter, vec ks[16]) {
    vec v[16];
    for (int i = 0; i < 16; ++i) v[i] = _mm_set1_epi32(int(input[i]));
    // Lane b counts counter + b; a lane whose low word wrapped carries one
    // into its high word (unsigned compare by flipping the sign bits).
    const vec base = _mm_set1_epi32(int(uint32_t(counter)));
    const vec low = _mm_add_epi32(base, _mm_setr_epi32(0, 1, 2, 3));
    const vec sign = _mm_set1_epi32(int(0x80000000u));
    const vec wrapped = _mm_cmpgt_epi32(_mm_xor_si128(base, sign), _mm_xor_si128(low, sign));
    v[12] = low;
    v[13] = _mm_sub_epi32(_mm_set1_epi32(int(uint32_t(counter >> 32))), wrapped);

    vec x[16];
    for (int i = 0; i < 16; ++i) x[i] = v[i];
    for (int i = 0; i < 10; ++i) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], v[i]);

    for (int j = 0; j < 4; ++j) {
        vec rows[4]; // rows[b]: words 4j..4j+3 of block b
        transpose4(x + 4 * j, rows);
        for (int b = 0; b < 4; ++b) ks[4 * b + j] = rows[b];
    }
}

CHACHA20_SSE2_INLINE void xor16(uint8_t *out, const uint8_t *in, vec ks) {
    const vec data = _mm_loadu_si128(reinterpret_cast<const vec *>(in));
    _mm_storeu_si128(reinterpret_cast<vec *>(out), _mm_xor_si128(data, ks));
}

} // namespace

CHACHA20_SSE2 void chacha20_x4_sse2(const uint32_t input[16], uint64_t counter, size_t blocks,
                                    const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    // Whole groups of four, except the final group, straight into out.
    for (; blocks > 4; blocks -= 4, counter += 4, in += 256, out += 256) {
        vec ks[16];
        keystream4(input, counter, ks);
        for (int i = 0; i < 16; ++i) xor16(out + 16 * i, in + 16 * i, ks[i]);
    }
    // The final 1..4 blocks go through a buffer, which also yields the last
    // block's keystream for the context.
    uint8_t buffer[256];
    {
        vec ks[16];
        keystream4(input, counter, ks);
        for (int i = 0; i < 16; ++i)
            _mm_storeu_si128(reinterpret_cast<vec *>(buffer + 16 * i), ks[i]);
    }
    apply_final_blocks(buffer, sizeof buffer, blocks, in, out, last_keystream);
}

#endif
