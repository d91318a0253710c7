// Four ChaCha20 blocks at once with NEON (Advanced SIMD), which every AArch64
// processor has: the batch path of 64-bit ARM.
#include "chacha20_kernels.h"

#if CHACHA20_NEON_KERNELS

#include <arm_neon.h>

#include "chacha20_kernel_groups.h"

// Helpers are always inlined into the kernel, so no vector value crosses a
// real call.
#define CHACHA20_NEON_INLINE __attribute__((always_inline)) inline
// Short loops over words and blocks are unrolled in full, so that their
// arrays are registers, not stack memory holding key-derived words.
#define CHACHA20_UNROLL _Pragma("GCC unroll 16")

namespace {

// Lane layout: x[i] holds word i of the 4x4 state for blocks 0..3, one block
// per 32-bit lane, as in the SSE2 kernel. AArch64 has 32 vector registers:
// the sixteen working words, the two counter words and the byte table of the
// rotation by 8 all stay in registers; the other input words are broadcast
// again for the feed-forward rather than held.
using vec = uint32x4_t;

// A rotation by 16 swaps the 16-bit halves of each word, one instruction.
CHACHA20_NEON_INLINE vec rotl16(vec v) {
    return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(v)));
}

// A rotation by 8 is a byte shuffle, one table lookup.
CHACHA20_NEON_INLINE vec rotl8(vec v, uint8x16_t table) {
    return vreinterpretq_u32_u8(vqtbl1q_u8(vreinterpretq_u8_u32(v), table));
}

// Other rotations: shift left, then shift right and insert.
template <int n> CHACHA20_NEON_INLINE vec rotl(vec v) {
    return vsriq_n_u32(vshlq_n_u32(v, n), v, 32 - n);
}

CHACHA20_NEON_INLINE void quarter_round(vec &a, vec &b, vec &c, vec &d, uint8x16_t rot8) {
    a = vaddq_u32(a, b), d = rotl16(veorq_u32(d, a));
    c = vaddq_u32(c, d), b = rotl<12>(veorq_u32(b, c));
    a = vaddq_u32(a, b), d = rotl8(veorq_u32(d, a), rot8);
    c = vaddq_u32(c, d), b = rotl<7>(veorq_u32(b, c));
}

CHACHA20_NEON_INLINE void double_round(vec x[16], uint8x16_t rot8) {
    quarter_round(x[0], x[4], x[8], x[12], rot8);
    quarter_round(x[1], x[5], x[9], x[13], rot8);
    quarter_round(x[2], x[6], x[10], x[14], rot8);
    quarter_round(x[3], x[7], x[11], x[15], rot8);
    quarter_round(x[0], x[5], x[10], x[15], rot8);
    quarter_round(x[1], x[6], x[11], x[12], rot8);
    quarter_round(x[2], x[7], x[8], x[13], rot8);
    quarter_round(x[3], x[4], x[9], x[14], rot8);
}

// Words j..j+3 of the four lanes in, one row of four words per block out.
CHACHA20_NEON_INLINE void transpose4(const vec *v, vec *out) {
    const vec t0 = vtrn1q_u32(v[0], v[1]), t1 = vtrn2q_u32(v[0], v[1]);
    const vec t2 = vtrn1q_u32(v[2], v[3]), t3 = vtrn2q_u32(v[2], v[3]);
    const auto lo = [](vec a, vec b) {
        return vreinterpretq_u32_u64(
            vtrn1q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
    };
    const auto hi = [](vec a, vec b) {
        return vreinterpretq_u32_u64(
            vtrn2q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
    };
    out[0] = lo(t0, t2), out[1] = lo(t1, t3);
    out[2] = hi(t0, t2), out[3] = hi(t1, t3);
}

// Keystream of blocks counter .. counter + 3: ks[4b] .. ks[4b + 3] are the
// four quarters of block b, in byte order (AArch64 Linux is little-endian).
CHACHA20_NEON_INLINE void keystream4(const uint32_t input[16], uint64_t counter, vec ks[16]) {
    // Lane b counts counter + b; a lane whose low word wrapped carries one
    // into its high word (the all-ones compare result is minus one).
    static constexpr uint32_t lane_index[4] = {0, 1, 2, 3};
    static constexpr uint8_t rot8_bytes[16] = {3,  0, 1, 2,  7,  4,  5,  6,
                                               11, 8, 9, 10, 15, 12, 13, 14};
    const uint8x16_t rot8 = vld1q_u8(rot8_bytes);
    const vec base = vdupq_n_u32(uint32_t(counter));
    const vec low = vaddq_u32(base, vld1q_u32(lane_index));
    const vec high = vsubq_u32(vdupq_n_u32(uint32_t(counter >> 32)), vcltq_u32(low, base));

    vec x[16];
    CHACHA20_UNROLL
    for (int i = 0; i < 16; ++i) x[i] = vdupq_n_u32(input[i]);
    x[12] = low, x[13] = high;
    for (int i = 0; i < 5; ++i) {
        double_round(x, rot8);
        double_round(x, rot8);
    }
    // The feed-forward reads the input words afresh: without the barrier the
    // compiler keeps their broadcasts from before the rounds, and spills
    // them, key words included, to the stack.
    __asm__ __volatile__("" : : : "memory");
    CHACHA20_UNROLL
    for (int i = 0; i < 16; ++i)
        x[i] = vaddq_u32(x[i], i == 12 ? low : i == 13 ? high : vdupq_n_u32(input[i]));

    CHACHA20_UNROLL
    for (int j = 0; j < 4; ++j) {
        vec rows[4]; // rows[b]: words 4j..4j+3 of block b
        transpose4(x + 4 * j, rows);
        CHACHA20_UNROLL
        for (int b = 0; b < 4; ++b) ks[4 * b + j] = rows[b];
    }
}

CHACHA20_NEON_INLINE void xor16(uint8_t *out, const uint8_t *in, vec ks) {
    vst1q_u8(out, veorq_u8(vld1q_u8(in), vreinterpretq_u8_u32(ks)));
}

} // namespace

void chacha20_x4_neon(const uint32_t input[16], uint64_t counter, size_t blocks, const uint8_t *in,
                      uint8_t *out, uint8_t last_keystream[64]) {
    chacha20_run_groups<4>(
        counter, blocks, in, out, last_keystream,
        [input](uint64_t group_counter, const uint8_t *group_in, uint8_t *group_out) {
            vec ks[16];
            keystream4(input, group_counter, ks);
            CHACHA20_UNROLL
            for (int i = 0; i < 16; ++i) xor16(group_out + 16 * i, group_in + 16 * i, ks[i]);
        },
        [input](uint64_t group_counter, uint8_t *buffer) {
            vec ks[16];
            keystream4(input, group_counter, ks);
            CHACHA20_UNROLL
            for (int i = 0; i < 16; ++i) vst1q_u8(buffer + 16 * i, vreinterpretq_u8_u32(ks[i]));
        });
}

#endif
