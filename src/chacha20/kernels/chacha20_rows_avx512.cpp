// Short runs of ChaCha20 blocks with AVX-512 in row layout: four blocks per
// zmm register, one in each 128-bit lane, the four rows of the state in four
// registers (a set). A run of 1 to 4 blocks costs the rounds of one set, and
// up to four sets run side by side for 5 to 16 blocks. Where vector
// instructions have two cycles of latency, one set is a single chain of 480
// cycles or more; a second set fills the gaps in it almost for free, which a
// 16-lane kernel cannot do with fewer than 16 blocks.

#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include "chacha20_avx512.h"

namespace {

using vec = __m512i;

// Every loop over the sets is unrolled, so that the rows live in registers.
#define CHACHA20_EACH_SET _Pragma("GCC unroll 4") for (size_t s = 0; s < sets; ++s)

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

// v plus 0, 1, 2, 3 in the low 64-bit word of its lanes 0 to 3: the counters
// of four blocks in row layout. The offsets are a memory operand at each use:
// held in a register instead, GCC 12 keeps them on the stack across the
// rounds, as aligned zmm stores that the Windows build must not have.
CHACHA20_AVX512_INLINE vec add_lane_index(vec v) {
    alignas(64) static constexpr uint64_t lane_index[8] = {0, 0, 1, 0, 2, 0, 3, 0};
#if CHACHA20_AVX512_PORTABLE
    return _mm512_add_epi64(v, _mm512_load_si512(lane_index));
#else
    vec sum;
    __asm__("vpaddq %1, %2, %0" : "=v"(sum) : "m"(lane_index), "v"(v));
    return sum;
#endif
}

// Row d of blocks counter .. counter + 3, one per lane. Words 12 and 13 form
// one 64-bit lane, so adding to it carries from the low counter word into the
// high one, as the 8-byte nonce needs. Words 14 and 15 are loaded alone: the
// caller may have just stored words 12 and 13.
CHACHA20_AVX512_INLINE vec counter_row(const uint32_t input[16], uint64_t counter) {
    const __m128i nonce = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(input + 14));
    const __m128i d = _mm_unpacklo_epi64(_mm_cvtsi64_si128(int64_t(counter)), nonce);
    return add_lane_index(_mm512_broadcast_i32x4(d));
}

// Block `block` of the run: XORed into out if the run has it, only its first
// last_len bytes if it is the run's last, and its keystream kept for the
// context if it is the run's last. The branches test only the length.
CHACHA20_AVX512_INLINE void emit(size_t block, vec ks, size_t blocks, size_t last_len,
                                 const uint8_t *in, uint8_t *out, uint8_t *last_keystream) {
    if (block >= blocks) return;
    const bool last = block + 1 == blocks;
    if (last && last_len < 64) {
        // Masked: nothing beyond the message is read or written.
        const vec data = chacha20_load_bytes(in + 64 * block, last_len);
        chacha20_store_bytes(out + 64 * block, _mm512_xor_si512(data, ks), last_len);
    } else {
        const vec data = _mm512_loadu_si512(in + 64 * block);
        _mm512_storeu_si512(out + 64 * block, _mm512_xor_si512(data, ks));
    }
    if (last_keystream != nullptr && last) _mm512_storeu_si512(last_keystream, ks);
}

// Blocks counter .. counter + 4 * sets - 1, of which the first `blocks`
// (1 .. 4 * sets) are XORed into out, the last of them for last_len bytes;
// the last one's keystream goes to last_keystream unless that is null.
template <size_t sets>
CHACHA20_AVX512_INLINE void run(const uint32_t input[16], uint64_t counter, size_t blocks,
                                size_t last_len, const uint8_t *in, uint8_t *out,
                                uint8_t *last_keystream) {
    Rows<sets> x;
    CHACHA20_EACH_SET {
        x.a[s] = row(input, 0), x.b[s] = row(input, 1), x.c[s] = row(input, 2);
        x.d[s] = counter_row(input, counter + 4 * s);
    }
    for (int i = 0; i < 10; ++i) {
        quarter_rounds(x);
        to_diagonals(x);
        quarter_rounds(x);
        to_columns(x);
    }
    // The feed-forward loads the words again and recomputes the counter rows
    // rather than keeping copies through the rounds, which the compiler
    // would spill to the stack: the asm hides that memory and the counter
    // are unchanged.
    __asm__("" : "+r"(counter) : : "memory");
    CHACHA20_EACH_SET {
        const vec a = _mm512_add_epi32(x.a[s], row(input, 0));
        const vec b = _mm512_add_epi32(x.b[s], row(input, 1));
        const vec c = _mm512_add_epi32(x.c[s], row(input, 2));
        const vec d = _mm512_add_epi32(x.d[s], counter_row(input, counter + 4 * s));
        // Lanes to blocks: ab01 = a0 a1 b0 b1, cd01 = c0 c1 d0 d1, and so on,
        // then block i = a_i b_i c_i d_i. Named values, no array, which the
        // compiler would keep on the stack.
        const vec ab01 = _mm512_shuffle_i32x4(a, b, 0x44), cd01 = _mm512_shuffle_i32x4(c, d, 0x44);
        const vec ab23 = _mm512_shuffle_i32x4(a, b, 0xee), cd23 = _mm512_shuffle_i32x4(c, d, 0xee);
        const size_t first = 4 * s;
        emit(first, _mm512_shuffle_i32x4(ab01, cd01, 0x88), blocks, last_len, in, out,
             last_keystream);
        emit(first + 1, _mm512_shuffle_i32x4(ab01, cd01, 0xdd), blocks, last_len, in, out,
             last_keystream);
        emit(first + 2, _mm512_shuffle_i32x4(ab23, cd23, 0x88), blocks, last_len, in, out,
             last_keystream);
        emit(first + 3, _mm512_shuffle_i32x4(ab23, cd23, 0xdd), blocks, last_len, in, out,
             last_keystream);
    }
}

} // namespace

CHACHA20_AVX512 void chacha20_rows_avx512_partial(const uint32_t input[16], uint64_t counter,
                                                  size_t blocks, size_t last_len, const uint8_t *in,
                                                  uint8_t *out, uint8_t last_keystream[64]) {
    // Longer runs (when this kernel is forced) go sixteen blocks at a time;
    // the keystream stays in registers and only the final block's is stored.
    for (; blocks > 16; blocks -= 16, counter += 16, in += 1024, out += 1024)
        run<4>(input, counter, 16, 64, in, out, nullptr);
    if (blocks > 12) {
        run<4>(input, counter, blocks, last_len, in, out, last_keystream);
    } else if (blocks > 8) {
        run<3>(input, counter, blocks, last_len, in, out, last_keystream);
    } else if (blocks > 4) {
        run<2>(input, counter, blocks, last_len, in, out, last_keystream);
    } else {
        run<1>(input, counter, blocks, last_len, in, out, last_keystream);
    }
}

CHACHA20_AVX512 void chacha20_rows_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                                          const uint8_t *in, uint8_t *out,
                                          uint8_t last_keystream[64]) {
    chacha20_rows_avx512_partial(input, counter, blocks, 64, in, out, last_keystream);
}

#endif
