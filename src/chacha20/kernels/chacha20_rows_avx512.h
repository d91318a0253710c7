// The row layout of the AVX-512 kernels: four blocks per zmm register, one
// in each 128-bit lane, the four rows of the state in four registers (a
// set); the rounds of several sets side by side, and the way from rows back
// to blocks. Shared by the row-layout kernel and the AEAD's one-pass kernel,
// each of which inlines it.
#pragma once

#include "chacha20_avx512.h"

#if CHACHA20_X86_KERNELS

// In each file its own copy: in the SIMDe build one kernel file may see
// SIMDe's types and another the processor's.
namespace {

using vec = __m512i;

// Every loop over the sets (up to five) is unrolled, so that the rows live in
// registers.
#define CHACHA20_EACH_SET _Pragma("GCC unroll 5") for (size_t s = 0; s < sets; ++s)

// Rows a, b, c, d of `sets` sets of four blocks.
template <size_t sets> struct Rows { vec a[sets], b[sets], c[sets], d[sets]; };

// The quarter rounds of all sets step by step side by side.
template <size_t sets> CHACHA20_AVX512_INLINE void quarter_rounds(Rows<sets> &x) {
    CHACHA20_EACH_SET x.a[s] = _mm512_add_epi32(x.a[s], x.b[s]);
    CHACHA20_EACH_SET x.d[s] = _mm512_rol_epi32(_mm512_xor_si512(x.d[s], x.a[s]), 16);
    CHACHA20_EACH_SET x.c[s] = _mm512_add_epi32(x.c[s], x.d[s]);
    CHACHA20_EACH_SET x.b[s] = _mm512_rol_epi32(_mm512_xor_si512(x.b[s], x.c[s]), 12);
    CHACHA20_EACH_SET x.a[s] = _mm512_add_epi32(x.a[s], x.b[s]);
    CHACHA20_EACH_SET x.d[s] = _mm512_rol_epi32(_mm512_xor_si512(x.d[s], x.a[s]), 8);
    CHACHA20_EACH_SET x.c[s] = _mm512_add_epi32(x.c[s], x.d[s]);
    CHACHA20_EACH_SET x.b[s] = _mm512_rol_epi32(_mm512_xor_si512(x.b[s], x.c[s]), 7);
}

// Diagonals into columns (and back) by rotating rows a, c and d, never b:
// b is the row each round finishes with, so the shuffles of the others run
// while it is still being computed, off the chain of dependent steps. Lane i
// then holds the quarter round (a[i-1], b[i], c[i+1], d[i+2]).
template <size_t sets> CHACHA20_AVX512_INLINE void to_diagonals(Rows<sets> &x) {
    CHACHA20_EACH_SET {
        x.a[s] = chacha20_shuffle_words<0x93>(x.a[s]);
        x.c[s] = chacha20_shuffle_words<0x39>(x.c[s]);
        x.d[s] = chacha20_shuffle_words<0x4e>(x.d[s]);
    }
}

template <size_t sets> CHACHA20_AVX512_INLINE void to_columns(Rows<sets> &x) {
    CHACHA20_EACH_SET {
        x.a[s] = chacha20_shuffle_words<0x39>(x.a[s]);
        x.c[s] = chacha20_shuffle_words<0x93>(x.c[s]);
        x.d[s] = chacha20_shuffle_words<0x4e>(x.d[s]);
    }
}

// Row r of the state in all four lanes.
CHACHA20_AVX512_INLINE vec row(const uint32_t input[16], int r) {
    return _mm512_broadcast_i32x4(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 4 * r)));
}

// A double round of every set: the column round, the diagonals turned into
// columns, their round, and back.
template <size_t sets> CHACHA20_AVX512_INLINE void double_round(Rows<sets> &x) {
    quarter_rounds(x);
    to_diagonals(x);
    quarter_rounds(x);
    to_columns(x);
}

// The four blocks of one set after the feed-forward, block i of the set in
// blocks[i]: lanes to blocks by ab01 = a0 a1 b0 b1, cd01 = c0 c1 d0 d1 and so
// on, then block i = a_i b_i c_i d_i. Named values, no array of lanes, which
// the compiler would keep on the stack.
CHACHA20_AVX512_INLINE void rows_to_blocks(vec a, vec b, vec c, vec d, vec blocks[4]) {
    const vec ab01 = _mm512_shuffle_i32x4(a, b, 0x44), cd01 = _mm512_shuffle_i32x4(c, d, 0x44);
    const vec ab23 = _mm512_shuffle_i32x4(a, b, 0xee), cd23 = _mm512_shuffle_i32x4(c, d, 0xee);
    blocks[0] = _mm512_shuffle_i32x4(ab01, cd01, 0x88);
    blocks[1] = _mm512_shuffle_i32x4(ab01, cd01, 0xdd);
    blocks[2] = _mm512_shuffle_i32x4(ab23, cd23, 0x88);
    blocks[3] = _mm512_shuffle_i32x4(ab23, cd23, 0xdd);
}

} // namespace

#endif
