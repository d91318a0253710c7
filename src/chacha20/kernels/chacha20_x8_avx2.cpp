// Eight ChaCha20 blocks at once with AVX2. The instruction set is set on each
// function, not on the file, so nothing built here can run on a processor
// without AVX2 unless the dispatcher picked it.
#include "chacha20_kernels.h"
#include "common/stack_wipe_sizes.h"

#if CHACHA20_X86_KERNELS

#include <immintrin.h>

// Helpers are always inlined into the kernel, so no vector value crosses a
// real call (Win64 does not keep the stack 32-byte aligned for spills).
#define CHACHA20_AVX2 __attribute__((target("avx2")))
#define CHACHA20_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// Lane layout: v[i] holds word i of the 4x4 state for blocks 0..7, one block
// per 32-bit lane, the most work per instruction:
//
//   v[0]  v[1]  v[2]  v[3]      constants
//   v[4]  v[5]  v[6]  v[7]      key
//   v[8]  v[9]  v[10] v[11]     key
//   v[12] v[13] v[14] v[15]     counter low, counter high or nonce, nonce
//
// Whole groups of eight, and a final group of five to seven, go through the
// lanes; a final one to four blocks go to the row-layout kernel
// (chacha20_rows_avx2.cpp), which takes fewer instructions for so few blocks
// and needs no transposition, as the 32-block kernel hands its final blocks
// to the zmm one.
using vec = __m256i;

// Byte shuffles that rotate each 32-bit lane left by 16 (first 32 bytes)
// and by 8 (last 32), which the rounds read from memory: the pattern stays a
// memory operand instead of holding two of the sixteen registers.
alignas(32) constexpr uint8_t rotate_patterns[64] = {
    2,  3,  0,  1,  6, 7, 4,  5,  10, 11, 8, 9, 14, 15, 12, 13, 2,  3,  0,  1, 6, 7,
    4,  5,  10, 11, 8, 9, 14, 15, 12, 13, 3, 0, 1,  2,  7,  4,  5,  6,  11, 8, 9, 10,
    15, 12, 13, 14, 3, 0, 1,  2,  7,  4,  5, 6, 11, 8,  9,  10, 15, 12, 13, 14};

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

// Per-call scratch: words 8..15 of a group's keystream, which wait there
// while words 0..7 are transposed and applied (so the compiler need not
// spill keystream to places nobody wipes), word 11 among them also during
// the rounds; and the counter lanes of the group. The other state words are
// broadcast from the context straight into registers, so no copy
// of the key sits in the scratch. What a call used is wiped once, with
// vector stores, before the kernel returns (a memset compiles to a rep
// stos, slower at these sizes).
constexpr size_t high_size = 8 * 32, counter_size = 2 * 32;
constexpr size_t high_at = 0, counter_at = high_at + high_size;
constexpr size_t spill_at = high_at + 3 * 32; // word 11
constexpr size_t scratch_size = counter_at + counter_size;

CHACHA20_AVX2_INLINE vec load(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
}
CHACHA20_AVX2_INLINE void store(uint8_t *p, vec v) {
    _mm256_storeu_si256(reinterpret_cast<vec *>(p), v);
}

// Keystream stored to the scratch is read back from there: without this the
// compiler forwards the stored values in registers and spills them to stack
// slots of its own, which nothing wipes.
CHACHA20_AVX2_INLINE void reload_barrier(uint8_t *scratch) {
    __asm__ __volatile__("" : : "r"(scratch) : "memory");
}

CHACHA20_AVX2_INLINE void xor32(uint8_t *out, const uint8_t *in, vec ks) {
    store(out, _mm256_xor_si256(load(in), ks));
}

CHACHA20_AVX2_INLINE void wipe_scratch(uint8_t *scratch, size_t size) {
    vec zero = _mm256_setzero_si256();
    // Hidden from the optimiser, or it turns the loop back into a memset.
    __asm__("" : "+x"(zero));
    for (size_t i = 0; i < size; i += 32) store(scratch + i, zero);
    // The stores must happen although nothing reads them.
    __asm__ __volatile__("" : : "r"(scratch) : "memory");
}

// The ten double rounds of eight blocks, scheduled by hand: the compilers'
// own allocation of sixteen live vectors into sixteen registers spills on the
// dependency chains. Each half round works on all four quarter rounds side by
// side. Fifteen state words stay in ymm0..ymm14; word 11 (row c) lives in
// memory and passes through ymm15, the one temporary, which the rotations by
// 12 and 7 share; rotations by 16 and 8 are byte shuffles. Word 11 is in
// the fourth quarter round of the column round and, with the diagonal round's
// quarter rounds taken in the order (2, 7, 8, 13), (3, 4, 9, 14),
// (0, 5, 10, 15), (1, 6, 11, 12), in the fourth of the diagonal round too.
// Unaligned moves only; the loop runs ten times.
// clang-format off
#define CHACHA20_SPILL "96(%[s])"
#define CHACHA20_ADD(s, d) "vpaddd %[" #s "], %[" #d "], %[" #d "]\n\t"
#define CHACHA20_XOR(s, d) "vpxor %[" #s "], %[" #d "], %[" #d "]\n\t"
#define CHACHA20_SHUF(off, d) "vpshufb " #off "(%[pattern]), %[" #d "], %[" #d "]\n\t"
#define CHACHA20_ROTL(n, d)                                                                        \
    "vpsrld $(32 - " #n "), %[" #d "], %%ymm15\n\t"                                                \
    "vpslld $" #n ", %[" #d "], %[" #d "]\n\t"                                                     \
    "vpor %%ymm15, %[" #d "], %[" #d "]\n\t"
// Half a quarter round on four columns: a += b, d ^= a, d <<<= r1 (a byte
// shuffle at pattern offset `off`), c += d, b ^= c, b <<<= r2; the fourth
// column's c is word 11, in memory.
#define CHACHA20_HALF4(off, r2, a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, d3)        \
    CHACHA20_ADD(b0, a0) CHACHA20_ADD(b1, a1) CHACHA20_ADD(b2, a2) CHACHA20_ADD(b3, a3)            \
    CHACHA20_XOR(a0, d0) CHACHA20_XOR(a1, d1) CHACHA20_XOR(a2, d2) CHACHA20_XOR(a3, d3)            \
    CHACHA20_SHUF(off, d0) CHACHA20_SHUF(off, d1) CHACHA20_SHUF(off, d2) CHACHA20_SHUF(off, d3)    \
    "vpaddd " CHACHA20_SPILL ", %[" #d3 "], %%ymm15\n\t"                                           \
    "vmovdqu %%ymm15, " CHACHA20_SPILL "\n\t"                                                      \
    "vpxor %%ymm15, %[" #b3 "], %[" #b3 "]\n\t"                                                    \
    CHACHA20_ADD(d0, c0) CHACHA20_ADD(d1, c1) CHACHA20_ADD(d2, c2)                                 \
    CHACHA20_XOR(c0, b0) CHACHA20_XOR(c1, b1) CHACHA20_XOR(c2, b2)                                 \
    CHACHA20_ROTL(r2, b3) CHACHA20_ROTL(r2, b0) CHACHA20_ROTL(r2, b1) CHACHA20_ROTL(r2, b2)
#define CHACHA20_ROUND4(...) CHACHA20_HALF4(0, 12, __VA_ARGS__) CHACHA20_HALF4(32, 7, __VA_ARGS__)

// State words come broadcast from the context (a broadcast load takes no
// vector ALU slot), the counter words from the group's counter lanes.
#define CHACHA20_LOAD(i, x) "vpbroadcastd " #i "*4(%[input]), %[" #x "]\n\t"
#define CHACHA20_LOAD_COUNTER(i, x) "vmovdqu " #i "*32(%[counter]), %[" #x "]\n\t"
#define CHACHA20_FEED(i, x)                                                                        \
    "vpbroadcastd " #i "*4(%[input]), %%ymm15\n\t"                                                 \
    "vpaddd %%ymm15, %[" #x "], %[" #x "]\n\t"
#define CHACHA20_FEED_COUNTER(i, x) "vpaddd " #i "*32(%[counter]), %[" #x "], %[" #x "]\n\t"

// The 16 words of eight blocks: the state from input, the counter lanes at
// the scratch's counter_at, 20 rounds and the feed-forward. Words 0..7 come
// back in lo, words 8..15 in the scratch.
CHACHA20_AVX2_INLINE void block_words8(const uint32_t input[16], uint8_t *scratch, vec lo[8]) {
    static_assert(spill_at == 96);
    vec x[16];
    __asm__ volatile(
        CHACHA20_LOAD(0, x0) CHACHA20_LOAD(1, x1) CHACHA20_LOAD(2, x2) CHACHA20_LOAD(3, x3)
        CHACHA20_LOAD(4, x4) CHACHA20_LOAD(5, x5) CHACHA20_LOAD(6, x6) CHACHA20_LOAD(7, x7)
        CHACHA20_LOAD(8, x8) CHACHA20_LOAD(9, x9) CHACHA20_LOAD(10, x10)
        CHACHA20_LOAD_COUNTER(0, x12) CHACHA20_LOAD_COUNTER(1, x13)
        CHACHA20_LOAD(14, x14) CHACHA20_LOAD(15, x15)
        "vpbroadcastd 11*4(%[input]), %%ymm15\n\t"
        "vmovdqu %%ymm15, " CHACHA20_SPILL "\n\t"
        "movl $10, %%r11d\n\t"
        "1:\n\t"
        CHACHA20_ROUND4(x0, x4, x8, x12, x1, x5, x9, x13, x2, x6, x10, x14, x3, x7, x15)
        CHACHA20_ROUND4(x2, x7, x8, x13, x3, x4, x9, x14, x0, x5, x10, x15, x1, x6, x12)
        "decl %%r11d\n\t"
        "jnz 1b\n\t"
        CHACHA20_FEED(0, x0) CHACHA20_FEED(1, x1) CHACHA20_FEED(2, x2) CHACHA20_FEED(3, x3)
        CHACHA20_FEED(4, x4) CHACHA20_FEED(5, x5) CHACHA20_FEED(6, x6) CHACHA20_FEED(7, x7)
        CHACHA20_FEED(8, x8) CHACHA20_FEED(9, x9) CHACHA20_FEED(10, x10)
        CHACHA20_FEED_COUNTER(0, x12) CHACHA20_FEED_COUNTER(1, x13)
        CHACHA20_FEED(14, x14) CHACHA20_FEED(15, x15)
        "vpbroadcastd 11*4(%[input]), %%ymm15\n\t"
        "vpaddd " CHACHA20_SPILL ", %%ymm15, %%ymm15\n\t"
        "vmovdqu %%ymm15, " CHACHA20_SPILL "\n\t"
        : [x0] "=x"(lo[0]), [x1] "=x"(lo[1]), [x2] "=x"(lo[2]), [x3] "=x"(lo[3]),
          [x4] "=x"(lo[4]), [x5] "=x"(lo[5]), [x6] "=x"(lo[6]), [x7] "=x"(lo[7]),
          [x8] "=x"(x[8]), [x9] "=x"(x[9]), [x10] "=x"(x[10]),
          [x12] "=x"(x[12]), [x13] "=x"(x[13]), [x14] "=x"(x[14]), [x15] "=x"(x[15])
        : [s] "r"(scratch), [counter] "r"(scratch + counter_at), [input] "r"(input),
          [pattern] "r"(rotate_patterns)
        : "cc", "memory", "r11", "xmm15");
    for (int i = 8; i < 16; ++i)
        if (i != 11) store(scratch + high_at + 32 * (i - 8), x[i]);
}
// clang-format on

// Half of each of the first `count` (1..8) of eight blocks, words[j] being
// word j (of 0..7 or 8..15) for all eight: XORed with in into out at block
// stride; `last`, where given, receives block count - 1's half alone. The
// loop is unrolled (also at -O2) so that the tests on count leave the rows in
// registers; a rolled loop indexes them, in stack slots nobody wipes.
CHACHA20_AVX2_INLINE void put_half(const vec words[8], size_t count, const uint8_t *in,
                                   uint8_t *out, uint8_t *last) {
    vec rows[8];
    transpose8(words, rows); // rows[b]: this half of block b
#pragma GCC unroll 8
    for (size_t b = 0; b < 8; ++b) {
        if (b < count) xor32(out + 64 * b, in + 64 * b, rows[b]);
        if (last != nullptr && b + 1 == count) store(last, rows[b]);
    }
}

// Blocks counter .. counter + count - 1 (count 1..8) of input, computed
// eight at a time and applied to in; `last`, where given, receives the
// keystream of the final one.
CHACHA20_AVX2_INLINE void blocks8(const uint32_t input[16], uint8_t *scratch, uint64_t counter,
                                  size_t count, const uint8_t *in, uint8_t *out, uint8_t *last) {
    // Lane b counts counter + b; a lane whose low word wrapped carries one
    // into its high word (unsigned compare by flipping the sign bits).
    const vec base = _mm256_set1_epi32(int(uint32_t(counter)));
    const vec low = _mm256_add_epi32(base, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const vec sign = _mm256_set1_epi32(int(0x80000000u));
    const vec wrapped =
        _mm256_cmpgt_epi32(_mm256_xor_si256(base, sign), _mm256_xor_si256(low, sign));
    const vec high = _mm256_sub_epi32(_mm256_set1_epi32(int(uint32_t(counter >> 32))), wrapped);
    store(scratch + counter_at, low);
    store(scratch + counter_at + 32, high);

    // Two arrays, not one reused, and the rounds' outputs straight into the
    // first: otherwise GCC copies the words through stack slots of its own,
    // in 16-byte pieces, on the final group's path (count not a constant).
    vec low_words[8], high_words[8];
    block_words8(input, scratch, low_words);
    put_half(low_words, count, in, out, last);
    reload_barrier(scratch);
    for (int i = 0; i < 8; ++i) high_words[i] = load(scratch + high_at + 32 * i);
    put_half(high_words, count, in + 32, out + 32, last != nullptr ? last + 32 : nullptr);
}

} // namespace

CHACHA20_AVX2 void chacha20_x8_avx2(const uint32_t input[16], uint64_t counter, size_t blocks,
                                    const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    if (blocks > 4) {
        uint8_t scratch[scratch_size];
        // Whole groups of eight straight into out; the last block's keystream
        // also goes to the context when the run ends with a whole group.
        for (; blocks >= 8; blocks -= 8, counter += 8, in += 512, out += 512)
            blocks8(input, scratch, counter, 8, in, out, blocks == 8 ? last_keystream : nullptr);
        if (blocks > 4) {
            blocks8(input, scratch, counter, blocks, in, out, last_keystream);
            blocks = 0;
        }
        wipe_scratch(scratch + high_at, high_size + counter_size);
    }
    if (blocks > 0) chacha20_rows_avx2(input, counter, blocks, in, out, last_keystream);
}

// secure_wipe_stack with 32-byte stores, faster than the string store that
// the generic one compiles to. Unaligned stores: Win64 keeps the
// stack 16-byte aligned only. The barrier in the loop keeps the compiler
// from turning it back into a memset. Its size is in stack_wipe_sizes.h.
[[gnu::noinline]] CHACHA20_AVX2 void chacha20_x8_avx2_wipe_stack() {
    unsigned char below[chacha20_x8_avx2_stack_wipe];
    for (size_t i = 0; i < sizeof below; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<vec *>(below + i), _mm256_setzero_si256());
        __asm__ __volatile__("" : : "r"(below) : "memory");
    }
}

#endif
