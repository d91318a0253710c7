// The lane layout of sixteen blocks in zmm registers, shared by the 16-lane
// and 32-block kernels: register i holds state word i of blocks 0..15, one
// block per 32-bit lane. Here are the counter lanes and the way from that
// layout to bytes: transposition to one block per register, then XOR into
// the output.
#pragma once

#include "chacha20_avx512.h"

#if CHACHA20_X86_KERNELS

// In each file its own copy: in the SIMDe build one kernel file may see
// SIMDe's types and another the processor's.
namespace {

using vec = __m512i;

// Lane numbers, the offsets of the counter in the 16 lanes.
alignas(64) constexpr uint32_t lane_numbers[16] = {0, 1, 2,  3,  4,  5,  6,  7,
                                                   8, 9, 10, 11, 12, 13, 14, 15};

// Words 12 and 13 of blocks counter .. counter + 15: lane b counts
// counter + b, and a lane whose low word wrapped carries one into its high
// word. The constants are read from memory at each use, through a pointer
// the optimiser cannot see through: hoisted out of a kernel's loop they would
// stay live across its rounds, where a kernel that fills every register with
// state has to spill them.
CHACHA20_AVX512_INLINE void counter_lanes(uint64_t counter, vec &low, vec &high) {
    const uint32_t *lanes = lane_numbers;
    __asm__("" : "+r"(lanes));
    const vec base = _mm512_set1_epi32(int(uint32_t(counter)));
    low = _mm512_add_epi32(base, _mm512_loadu_si512(lanes));
#if CHACHA20_AVX512_PORTABLE
    // SIMDe has no unsigned compare: a signed one with the sign bits flipped.
    const vec sign = _mm512_set1_epi32(int(0x80000000u));
    const auto wrapped =
        _mm512_cmpgt_epi32_mask(_mm512_xor_si512(base, sign), _mm512_xor_si512(low, sign));
#else
    const auto wrapped = _mm512_cmplt_epu32_mask(low, base);
#endif
    const vec top = _mm512_set1_epi32(int(uint32_t(counter >> 32)));
    high = _mm512_mask_add_epi32(top, wrapped, top, _mm512_set1_epi32(int(lanes[1])));
}

// x[i]: word i of sixteen blocks; rows[b] becomes block b, words in order.
CHACHA20_AVX512_INLINE void transpose16(const vec x[16], vec rows[16]) {
    // t: pairs of words; u[4g + r]: in 128-bit lane j, words 4g .. 4g + 3
    // of block 4j + r.
    vec t[16], u[16];
#pragma GCC unroll 16
    for (int p = 0; p < 8; ++p) {
        t[2 * p] = _mm512_unpacklo_epi32(x[2 * p], x[2 * p + 1]);
        t[2 * p + 1] = _mm512_unpackhi_epi32(x[2 * p], x[2 * p + 1]);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
        u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
        u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
// Lanes j of u[r], u[4 + r], u[8 + r], u[12 + r] make block 4j + r.
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) {
        const vec even01 = _mm512_shuffle_i32x4(u[r], u[4 + r], 0x88);
        const vec odd01 = _mm512_shuffle_i32x4(u[r], u[4 + r], 0xdd);
        const vec even23 = _mm512_shuffle_i32x4(u[8 + r], u[12 + r], 0x88);
        const vec odd23 = _mm512_shuffle_i32x4(u[8 + r], u[12 + r], 0xdd);
        rows[r] = _mm512_shuffle_i32x4(even01, even23, 0x88);
        rows[4 + r] = _mm512_shuffle_i32x4(odd01, odd23, 0x88);
        rows[8 + r] = _mm512_shuffle_i32x4(even01, even23, 0xdd);
        rows[12 + r] = _mm512_shuffle_i32x4(odd01, odd23, 0xdd);
    }
}

CHACHA20_AVX512_INLINE vec load(const uint8_t *p) { return _mm512_loadu_si512(p); }
CHACHA20_AVX512_INLINE void store(uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }

// The first `count` (1..16) of sixteen blocks, x[i] being word i of all of
// them after the feed-forward: XORed with in into out; `last`, where given,
// receives block count - 1's keystream. The loop is unrolled (also at -O2)
// so that the tests on count leave the rows in registers; a rolled loop
// would index them in stack slots.
CHACHA20_AVX512_INLINE void put_blocks16(const vec x[16], size_t count, const uint8_t *in,
                                         uint8_t *out, uint8_t *last) {
    vec rows[16];
    transpose16(x, rows);
#pragma GCC unroll 16
    for (size_t b = 0; b < 16; ++b) {
        if (b < count) store(out + 64 * b, _mm512_xor_si512(load(in + 64 * b), rows[b]));
        if (last != nullptr && b + 1 == count) store(last, rows[b]);
    }
}

} // namespace

#endif
