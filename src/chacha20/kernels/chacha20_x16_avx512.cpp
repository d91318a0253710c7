// Sixteen ChaCha20 blocks at once with AVX-512: one state word per zmm
// register, one block per 32-bit lane, rotations by vprold. The sixteen
// words need no temporary, so the rounds stay in registers.
#include "chacha20_avx512_lanes.h"

#if CHACHA20_X86_KERNELS

namespace {

// a += b, d ^= a, d <<<= 16, c += d, b ^= c, b <<<= 12, and so on, on four
// quarter rounds side by side, each given by its words a, b, c, d. The
// indices are constants at each use, so the words stay in registers.
template <int a, int b, int d, int r> CHACHA20_AVX512_INLINE void step(vec x[16]) {
    x[a] = _mm512_add_epi32(x[a], x[b]);
    x[d] = _mm512_rol_epi32(_mm512_xor_si512(x[d], x[a]), r);
}
template <int r0, int r1, int a0, int b0, int c0, int d0, int a1, int b1, int c1, int d1, int a2,
          int b2, int c2, int d2, int a3, int b3, int c3, int d3>
CHACHA20_AVX512_INLINE void half_rounds(vec x[16]) {
    step<a0, b0, d0, r0>(x), step<a1, b1, d1, r0>(x), step<a2, b2, d2, r0>(x),
        step<a3, b3, d3, r0>(x);
    step<c0, d0, b0, r1>(x), step<c1, d1, b1, r1>(x), step<c2, d2, b2, r1>(x),
        step<c3, d3, b3, r1>(x);
}
CHACHA20_AVX512_INLINE void double_round(vec x[16]) {
    half_rounds<16, 12, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15>(x);
    half_rounds<8, 7, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15>(x);
    half_rounds<16, 12, 0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14>(x);
    half_rounds<8, 7, 0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14>(x);
}

// Blocks counter .. counter + count - 1 (count 1..16) applied to in.
CHACHA20_AVX512_INLINE void blocks16(const uint32_t input[16], uint64_t counter, size_t count,
                                     const uint8_t *in, uint8_t *out, uint8_t *last) {
    vec low, high, x[16];
    counter_lanes(counter, low, high);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(int(input[i]));
    x[12] = low, x[13] = high;
    for (int i = 0; i < 10; ++i) {
        double_round(x);
    }
    // The feed-forward broadcasts the words from memory again, as operands:
    // the pointer is opaque to the optimiser, so it cannot keep sixteen
    // broadcasts alive in registers through the rounds.
    __asm__("" : "+r"(input));
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
        if (i != 12 && i != 13) x[i] = _mm512_add_epi32(x[i], _mm512_set1_epi32(int(input[i])));
    x[12] = _mm512_add_epi32(x[12], low), x[13] = _mm512_add_epi32(x[13], high);
    put_blocks16(x, count, in, out, last);
}

} // namespace

CHACHA20_AVX512 void chacha20_x16_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                                         const uint8_t *in, uint8_t *out,
                                         uint8_t last_keystream[64]) {
    for (; blocks > 16; blocks -= 16, counter += 16, in += 1024, out += 1024)
        blocks16(input, counter, 16, in, out, nullptr);
    blocks16(input, counter, blocks, in, out, last_keystream);
}

#endif
