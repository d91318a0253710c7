// Eight ChaCha20 blocks at once with AVX2. The instruction set is set on each
// function, not on the file, so nothing built here can run on a processor
// without AVX2 unless the dispatcher picked it.
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include <immintrin.h>

#include "secure_wipe.h"

// Helpers are always inlined into the kernel, so no vector value crosses a
// real call (Win64 does not keep the stack 32-byte aligned for spills).
#define CHACHA20_AVX2 __attribute__((target("avx2")))
#define CHACHA20_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// Lane layout: v[i] holds word i of the 4x4 state for blocks 0..7, one block
// per 32-bit lane:
//
//   v[0]  v[1]  v[2]  v[3]      constants
//   v[4]  v[5]  v[6]  v[7]      key
//   v[8]  v[9]  v[10] v[11]     key
//   v[12] v[13] v[14] v[15]     counter low, counter high or nonce, nonce
using vec = __m256i;

CHACHA20_AVX2_INLINE vec rotl16(vec v) {
    const vec bytes = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                       0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, bytes);
}

CHACHA20_AVX2_INLINE vec rotl8(vec v) {
    const vec bytes = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                       1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, bytes);
}

template <int n> CHACHA20_AVX2_INLINE vec rotl(vec v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

CHACHA20_AVX2_INLINE void quarter_round(vec &a, vec &b, vec &c, vec &d) {
    a = _mm256_add_epi32(a, b), d = rotl16(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<12>(_mm256_xor_si256(b, c));
    a = _mm256_add_epi32(a, b), d = rotl8(_mm256_xor_si256(d, a));
    c = _mm256_add_epi32(c, d), b = rotl<7>(_mm256_xor_si256(b, c));
}

// Words j..j+7 of the eight lanes in, rows of eight words per block out:
// block b gets out[b] (and out[b + 4] holds block b + 4).
CHACHA20_AVX2_INLINE void transpose8(const vec *v, vec *out) {
    const vec t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const vec t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const vec t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const vec t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
    // u0: words 0..3 of lanes 0 and 4, u1: lanes 1 and 5, and so on.
    const vec u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const vec u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const vec u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const vec u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Keystream of blocks counter .. counter + 7: ks[2b] and ks[2b + 1] are the
// two halves of block b, in byte order.
CHACHA20_AVX2_INLINE void keystream8(const uint32_t input[16], uint64_t counter, vec ks[16]) {
    vec v[16];
    for (int i = 0; i < 16; ++i) v[i] = _mm256_set1_epi32(int(input[i]));
    // Lane b counts counter + b; a lane whose low word wrapped carries one
    // into its high word (unsigned compare by flipping the sign bits).
    const vec base = _mm256_set1_epi32(int(uint32_t(counter)));
    const vec low = _mm256_add_epi32(base, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const vec sign = _mm256_set1_epi32(int(0x80000000u));
    const vec wrapped =
        _mm256_cmpgt_epi32(_mm256_xor_si256(base, sign), _mm256_xor_si256(low, sign));
    const vec high = _mm256_sub_epi32(_mm256_set1_epi32(int(uint32_t(counter >> 32))), wrapped);
    v[12] = low;
    v[13] = high;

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
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], v[i]);

    vec rows[16];
    transpose8(x, rows);         // rows[b]: words 0..7 of block b
    transpose8(x + 8, rows + 8); // rows[8 + b]: words 8..15 of block b
    for (int b = 0; b < 8; ++b) ks[2 * b] = rows[b], ks[2 * b + 1] = rows[8 + b];
}

CHACHA20_AVX2_INLINE void xor32(uint8_t *out, const uint8_t *in, vec ks) {
    const vec data = _mm256_loadu_si256(reinterpret_cast<const vec *>(in));
    _mm256_storeu_si256(reinterpret_cast<vec *>(out), _mm256_xor_si256(data, ks));
}

} // namespace

CHACHA20_AVX2 void chacha20_x8_avx2(const uint32_t input[16], uint64_t counter, size_t blocks,
                                    const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    // Whole groups of eight, except the final group, straight into out.
    for (; blocks > 8; blocks -= 8, counter += 8, in += 512, out += 512) {
        vec ks[16];
        keystream8(input, counter, ks);
        for (int i = 0; i < 16; ++i) xor32(out + 32 * i, in + 32 * i, ks[i]);
    }
    // The final 1..8 blocks go through a buffer, which also yields the last
    // block's keystream for the context.
    uint8_t buffer[512];
    {
        vec ks[16];
        keystream8(input, counter, ks);
        for (int i = 0; i < 16; ++i)
            _mm256_storeu_si256(reinterpret_cast<vec *>(buffer + 32 * i), ks[i]);
    }
    for (size_t i = 0; i < 2 * blocks; ++i) {
        xor32(out + 32 * i, in + 32 * i,
              _mm256_loadu_si256(reinterpret_cast<const vec *>(buffer + 32 * i)));
    }
    std::memcpy(last_keystream, buffer + 64 * (blocks - 1), 64);
    secure_wipe(buffer, sizeof buffer);
}

#endif
