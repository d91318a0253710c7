// Short runs of ChaCha20 blocks with AVX2 in row layout: two blocks per ymm
// register, one in each 128-bit half, the four rows of the state in four
// registers. Two such pairs run side by side, so a run of 1 to 4 blocks costs
// about as much as the rounds of one pair; the eight-lane kernel needs eight
// blocks to fill its registers. A third pair would not fit the sixteen
// registers beside the rotation patterns: the compiler would spill round
// state, key-derived words, to the stack. The eight-lane kernel hands its
// final one to four blocks here.
//
// Row layout: each register holds one row of the 4x4 state for two blocks,
// the first in its low 128 bits, the second in its high 128 bits:
//
//   a = | c0  c1  c2  c3  | c0  c1  c2  c3  |   constants
//   b = | k0  k1  k2  k3  | k0  k1  k2  k3  |   key
//   c = | k4  k5  k6  k7  | k4  k5  k6  k7  |   key
//   d = | n   n'  w14 w15 | n+1 .   w14 w15 |   64-bit counter (words 12, 13), nonce
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include <immintrin.h>

#define CHACHA20_AVX2 __attribute__((target("avx2")))
#define CHACHA20_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

using vec = __m256i;

CHACHA20_AVX2_INLINE vec rotl16(vec v) {
    const vec r16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, //
                                     2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    return _mm256_shuffle_epi8(v, r16);
}

CHACHA20_AVX2_INLINE vec rotl8(vec v) {
    const vec r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, //
                                    3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    return _mm256_shuffle_epi8(v, r8);
}

template <int n> CHACHA20_AVX2_INLINE vec rotl(vec v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

// Every loop over the pairs is unrolled, so that the rows live in registers.
#define CHACHA20_EACH_PAIR _Pragma("GCC unroll 2") for (size_t p = 0; p < pairs; ++p)

// Rows a, b, c, d of `pairs` pairs of blocks.
template <size_t pairs> struct Rows { vec a[pairs], b[pairs], c[pairs], d[pairs]; };

// The quarter rounds of all pairs step by step side by side.
template <size_t pairs> CHACHA20_AVX2_INLINE void quarter_rounds(Rows<pairs> &x) {
    CHACHA20_EACH_PAIR x.a[p] = _mm256_add_epi32(x.a[p], x.b[p]);
    CHACHA20_EACH_PAIR x.d[p] = rotl16(_mm256_xor_si256(x.d[p], x.a[p]));
    CHACHA20_EACH_PAIR x.c[p] = _mm256_add_epi32(x.c[p], x.d[p]);
    CHACHA20_EACH_PAIR x.b[p] = rotl<12>(_mm256_xor_si256(x.b[p], x.c[p]));
    CHACHA20_EACH_PAIR x.a[p] = _mm256_add_epi32(x.a[p], x.b[p]);
    CHACHA20_EACH_PAIR x.d[p] = rotl8(_mm256_xor_si256(x.d[p], x.a[p]));
    CHACHA20_EACH_PAIR x.c[p] = _mm256_add_epi32(x.c[p], x.d[p]);
    CHACHA20_EACH_PAIR x.b[p] = rotl<7>(_mm256_xor_si256(x.b[p], x.c[p]));
}

// Diagonals into columns (and back) by rotating rows a, c and d, never b:
// b is the row each round finishes with, so the shuffles of the others run
// while it is still being computed, off the chain of dependent steps. Lane i
// then holds the quarter round (a[i-1], b[i], c[i+1], d[i+2]).
template <size_t pairs> CHACHA20_AVX2_INLINE void to_diagonals(Rows<pairs> &x) {
    CHACHA20_EACH_PAIR {
        x.a[p] = _mm256_shuffle_epi32(x.a[p], 0x93);
        x.c[p] = _mm256_shuffle_epi32(x.c[p], 0x39);
        x.d[p] = _mm256_shuffle_epi32(x.d[p], 0x4e);
    }
}

template <size_t pairs> CHACHA20_AVX2_INLINE void to_columns(Rows<pairs> &x) {
    CHACHA20_EACH_PAIR {
        x.a[p] = _mm256_shuffle_epi32(x.a[p], 0x39);
        x.c[p] = _mm256_shuffle_epi32(x.c[p], 0x93);
        x.d[p] = _mm256_shuffle_epi32(x.d[p], 0x4e);
    }
}

CHACHA20_AVX2_INLINE void xor32(uint8_t *out, const uint8_t *in, vec ks) {
    const vec data = _mm256_loadu_si256(reinterpret_cast<const vec *>(in));
    _mm256_storeu_si256(reinterpret_cast<vec *>(out), _mm256_xor_si256(data, ks));
}

// Row r of the state in both halves of a register.
CHACHA20_AVX2_INLINE vec row(const uint32_t input[16], int r) {
    return _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 4 * r)));
}

// Row d of blocks counter + offset (low half) and counter + offset + 1 (high
// half). Words 12 and 13 form one 64-bit lane, so adding to it carries from
// the low counter word into the high one, as the 8-byte nonce needs. Words 14
// and 15 are loaded alone: the caller may have just stored words 12 and 13.
CHACHA20_AVX2_INLINE vec counter_row(const uint32_t input[16], uint64_t counter, size_t offset) {
    const __m128i nonce = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(input + 14));
    const __m128i d = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(counter)), nonce);
    return _mm256_add_epi64(_mm256_broadcastsi128_si256(d),
                            _mm256_set_epi64x(0, int64_t(offset + 1), 0, int64_t(offset)));
}

// Blocks counter .. counter + 2 * pairs - 1, of which the first `blocks`
// (1 .. 2 * pairs) are XORed into out; the last of those goes to
// last_keystream unless that is null. The branches test only the length.
template <size_t pairs>
CHACHA20_AVX2_INLINE void run(const uint32_t input[16], uint64_t counter, size_t blocks,
                              const uint8_t *in, uint8_t *out, uint8_t *last_keystream) {
    Rows<pairs> x;
    CHACHA20_EACH_PAIR {
        x.a[p] = row(input, 0), x.b[p] = row(input, 1), x.c[p] = row(input, 2);
        x.d[p] = counter_row(input, counter, 2 * p);
    }
    for (int i = 0; i < 10; ++i) {
        quarter_rounds(x);
        to_diagonals(x);
        quarter_rounds(x);
        to_columns(x);
    }
    // The feed-forward loads the words again rather than keeping copies
    // through the rounds: with all pairs' rows in registers there is no room
    // for them, and the compiler would spill key words to the stack.
    __asm__("" : : : "memory");
    CHACHA20_EACH_PAIR {
        const vec a = _mm256_add_epi32(x.a[p], row(input, 0));
        const vec b = _mm256_add_epi32(x.b[p], row(input, 1));
        const vec c = _mm256_add_epi32(x.c[p], row(input, 2));
        const vec d = _mm256_add_epi32(x.d[p], counter_row(input, counter, 2 * p));
        const size_t first = 2 * p;
        if (first >= blocks) continue; // the unused pair of an odd count's rounding
        // Block first from the low halves, first + 1 from the high ones. No
        // array of rows: the compiler would keep it on the stack, unwiped.
        vec ab = _mm256_permute2x128_si256(a, b, 0x20);
        vec cd = _mm256_permute2x128_si256(c, d, 0x20);
        xor32(out + 64 * first, in + 64 * first, ab);
        xor32(out + 64 * first + 32, in + 64 * first + 32, cd);
        if (first + 2 <= blocks) {
            ab = _mm256_permute2x128_si256(a, b, 0x31);
            cd = _mm256_permute2x128_si256(c, d, 0x31);
            xor32(out + 64 * first + 64, in + 64 * first + 64, ab);
            xor32(out + 64 * first + 96, in + 64 * first + 96, cd);
        }
        if (last_keystream != nullptr && first + 2 >= blocks) {
            _mm256_storeu_si256(reinterpret_cast<vec *>(last_keystream), ab);
            _mm256_storeu_si256(reinterpret_cast<vec *>(last_keystream + 32), cd);
        }
    }
}

} // namespace

CHACHA20_AVX2 void chacha20_rows_avx2(const uint32_t input[16], uint64_t counter, size_t blocks,
                                      const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    // Longer runs (when this kernel is forced) go four blocks at a time; the
    // keystream stays in registers and only the final block's is stored.
    for (; blocks > 4; blocks -= 4, counter += 4, in += 256, out += 256)
        run<2>(input, counter, 4, in, out, nullptr);
    if (blocks > 2) {
        run<2>(input, counter, blocks, in, out, last_keystream);
    } else {
        run<1>(input, counter, blocks, in, out, last_keystream);
    }
}

#endif
