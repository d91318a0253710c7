// The start and end of a one-block kernel in row layout, shared by the SSSE3
// and AVX-512VL ones: the four rows of the input state into xmm registers,
// and the keystream rows back out. SSE2 only, part of x86-64 itself.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "chacha20/chacha20_state.h"
#include "common/xor_bytes.h"

// Rows a to d of the block at `counter`: words 12 and 13 from the 64-bit
// counter, words 14 and 15 as given.
[[gnu::always_inline]] inline void chacha20_x1_load_rows(const uint32_t input[16], uint64_t counter,
                                                         __m128i &a, __m128i &b, __m128i &c,
                                                         __m128i &d) {
    a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(input));
    b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 4));
    c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 8));
    d = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(counter)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(input + 14)));
}

// Diagonals into columns by rotating rows a, c and d and leaving b, the row
// a round finishes with: lane i then holds the quarter round (a[i-1], b[i],
// c[i+1], d[i+2]), and the three shuffles can start while b is still being
// computed. chacha20_x1_to_columns turns them back.
[[gnu::always_inline]] inline void chacha20_x1_to_diagonals(__m128i &a, __m128i &c, __m128i &d) {
    a = _mm_shuffle_epi32(a, 0x93), c = _mm_shuffle_epi32(c, 0x39);
    d = _mm_shuffle_epi32(d, 0x4e);
}

[[gnu::always_inline]] inline void chacha20_x1_to_columns(__m128i &a, __m128i &c, __m128i &d) {
    a = _mm_shuffle_epi32(a, 0x39), c = _mm_shuffle_epi32(c, 0x93);
    d = _mm_shuffle_epi32(d, 0x4e);
}

[[gnu::always_inline]] inline void chacha20_x1_xor16(uint8_t *out, const uint8_t *in, __m128i ks) {
    const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_xor_si128(data, ks));
}

// The keystream rows to keystream, and the first len (at most 64) bytes of
// in, XORed with them, to out. Four values rather than an array, which the
// compiler would keep on the stack.
[[gnu::always_inline]] inline void chacha20_x1_apply(__m128i ks0, __m128i ks1, __m128i ks2,
                                                     __m128i ks3, const uint8_t *in, uint8_t *out,
                                                     size_t len, uint8_t keystream[64]) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(keystream), ks0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(keystream + 16), ks1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(keystream + 32), ks2);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(keystream + 48), ks3);
    if (len == chacha20_block_size) {
        chacha20_x1_xor16(out, in, ks0), chacha20_x1_xor16(out + 16, in + 16, ks1);
        chacha20_x1_xor16(out + 32, in + 32, ks2), chacha20_x1_xor16(out + 48, in + 48, ks3);
    } else {
        xor_bytes(out, in, keystream, len);
    }
}
