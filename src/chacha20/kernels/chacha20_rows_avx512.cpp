// Short runs of ChaCha20 blocks with AVX-512 in row layout: four blocks per
// zmm register, one in each 128-bit lane, the four rows of the state in four
// registers (a set). A run of 1 to 4 blocks costs the rounds of one set, and
// up to four sets run side by side for 5 to 16 blocks. Where vector
// instructions have two cycles of latency, one set is a single long chain of
// dependent steps (docs/performance.md gives its length); a second set fills
// the gaps in it almost for free, which a 16-lane kernel cannot do with fewer
// than 16 blocks.

#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include "chacha20_rows_avx512.h"

namespace {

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
    for (int i = 0; i < 10; ++i) double_round(x);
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
        vec ks[4];
        rows_to_blocks(a, b, c, d, ks);
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i)
            emit(4 * s + i, ks[i], blocks, last_len, in, out, last_keystream);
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
