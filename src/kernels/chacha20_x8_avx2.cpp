// Eight ChaCha20 blocks at once with AVX2. The instruction set is set on each
// function, not on the file, so nothing built here can run on a processor
// without AVX2 unless the dispatcher picked it.
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include <immintrin.h>

#include "xor_bytes.h"

// Helpers are always inlined into the kernel, so no vector value crosses a
// real call (Win64 does not keep the stack 32-byte aligned for spills).
#define CHACHA20_AVX2 __attribute__((target("avx2")))
#define CHACHA20_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// Two layouts of the state. Whole groups of eight blocks use one register
// per state word across eight lanes (the most work per instruction); the
// final one to four blocks of a run use rows of two blocks per register,
// which take fewer instructions for so few blocks and need no transposition.
//
// Lane layout: v[i] holds word i of the 4x4 state for blocks 0..7, one block
// per 32-bit lane:
//
//   v[0]  v[1]  v[2]  v[3]      constants
//   v[4]  v[5]  v[6]  v[7]      key
//   v[8]  v[9]  v[10] v[11]     key
//   v[12] v[13] v[14] v[15]     counter low, counter high or nonce, nonce
//
// Row layout: each register holds one row of the 4x4 state for two blocks,
// the first in its low 128 bits, the second in its high 128 bits; one or two
// sets of rows a, b, c, d give two or four blocks:
//
//   a = | c0  c1  c2  c3  | c0  c1  c2  c3  |   constants
//   b = | k0  k1  k2  k3  | k0  k1  k2  k3  |   key
//   c = | k4  k5  k6  k7  | k4  k5  k6  k7  |   key
//   d = | n   n'  w14 w15 | n+1 .   w14 w15 |   64-bit counter (words 12, 13), nonce
//
// A column round works on the four columns at once; the diagonal round first
// rotates rows b, c, d by one, two and three words so that the diagonals line
// up as columns, and rotates them back after. Words 12 and 13 hold the block
// counter as one little-endian 64-bit number, so a 64-bit addition steps it
// with the carry into word 13. (With a 12-byte nonce word 13 is nonce, and
// the caller's runs never reach the wrap of word 12.)
using vec = __m256i;

// Byte shuffles that rotate each 32-bit lane left by 16 (first 32 bytes)
// and by 8 (last 32).
alignas(32) constexpr uint8_t rotate_patterns[64] = {
    2,  3,  0,  1,  6, 7, 4,  5,  10, 11, 8, 9, 14, 15, 12, 13, 2,  3,  0,  1, 6, 7,
    4,  5,  10, 11, 8, 9, 14, 15, 12, 13, 3, 0, 1,  2,  7,  4,  5,  6,  11, 8, 9, 10,
    15, 12, 13, 14, 3, 0, 1,  2,  7,  4,  5, 6, 11, 8,  9,  10, 15, 12, 13, 14};

// The shuffle reads its pattern from memory at each use: the pointer is
// opaque to the optimiser, so the pattern stays a memory operand instead of
// holding two of the sixteen registers, and the shuffle is not rewritten.
CHACHA20_AVX2_INLINE vec shuffle_bytes(vec v, const uint8_t *pattern) {
    __asm__("" : "+r"(pattern));
    return _mm256_shuffle_epi8(v, _mm256_loadu_si256(reinterpret_cast<const vec *>(pattern)));
}

CHACHA20_AVX2_INLINE vec rotl16(vec v) { return shuffle_bytes(v, rotate_patterns); }
CHACHA20_AVX2_INLINE vec rotl8(vec v) { return shuffle_bytes(v, rotate_patterns + 32); }

template <int n> CHACHA20_AVX2_INLINE vec rotl(vec v) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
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

// The ten double rounds of keystream8, scheduled by hand: the compilers'
// own allocation of sixteen live vectors into sixteen registers spills on the
// dependency chains. Here rows a, b and d stay in ymm0..ymm11 (the operands),
// row c waits in memory but for the two words that the current pair of
// quarter rounds needs (ymm12, ymm13), and ymm14, ymm15 are the rotations'
// scratch. Unaligned moves only; the loop runs ten times.
// clang-format off
#define CHACHA20_ADD(s, d) "vpaddd %[" #s "], %[" #d "], %[" #d "]\n\t"
#define CHACHA20_XOR(s, d) "vpxor %[" #s "], %[" #d "], %[" #d "]\n\t"
#define CHACHA20_SHUF(off, d) "vpshufb " #off "(%[pattern]), %[" #d "], %[" #d "]\n\t"
#define CHACHA20_ROTL(n, d, t)                                                                     \
    "vpsrld $(32 - " #n "), %[" #d "], %%" #t "\n\t"                                               \
    "vpslld $" #n ", %[" #d "], %[" #d "]\n\t"                                                     \
    "vpor %%" #t ", %[" #d "], %[" #d "]\n\t"
// Row c words live in ymm12 and ymm13 while in use.
#define CHACHA20_ADDC(s, c) "vpaddd %[" #s "], %%" #c ", %%" #c "\n\t"
#define CHACHA20_XORC(c, d) "vpxor %%" #c ", %[" #d "], %[" #d "]\n\t"
// Two quarter rounds, (a0, b0, ymm12, d0) and (a1, b1, ymm13, d1), step by step.
#define CHACHA20_QR2(a0, b0, d0, a1, b1, d1)                                                       \
    CHACHA20_ADD(b0, a0) CHACHA20_ADD(b1, a1) CHACHA20_XOR(a0, d0) CHACHA20_XOR(a1, d1)            \
    CHACHA20_SHUF(0, d0) CHACHA20_SHUF(0, d1)                                                      \
    CHACHA20_ADDC(d0, ymm12) CHACHA20_ADDC(d1, ymm13)                                              \
    CHACHA20_XORC(ymm12, b0) CHACHA20_XORC(ymm13, b1)                                              \
    CHACHA20_ROTL(12, b0, ymm14) CHACHA20_ROTL(12, b1, ymm15)                                      \
    CHACHA20_ADD(b0, a0) CHACHA20_ADD(b1, a1) CHACHA20_XOR(a0, d0) CHACHA20_XOR(a1, d1)            \
    CHACHA20_SHUF(32, d0) CHACHA20_SHUF(32, d1)                                                    \
    CHACHA20_ADDC(d0, ymm12) CHACHA20_ADDC(d1, ymm13)                                              \
    CHACHA20_XORC(ymm12, b0) CHACHA20_XORC(ymm13, b1)                                              \
    CHACHA20_ROTL(7, b0, ymm14) CHACHA20_ROTL(7, b1, ymm15)
// Row c words k and k + 1 (k = 0 or 2) out of or into ymm12, ymm13.
#define CHACHA20_LOADC(k)                                                                          \
    "vmovdqu " #k "*32(%[c]), %%ymm12\n\t"                                                         \
    "vmovdqu " #k "*32+32(%[c]), %%ymm13\n\t"
#define CHACHA20_STOREC(k)                                                                         \
    "vmovdqu %%ymm12, " #k "*32(%[c])\n\t"                                                         \
    "vmovdqu %%ymm13, " #k "*32+32(%[c])\n\t"

CHACHA20_AVX2_INLINE void double_rounds8(vec x[16]) {
    uint8_t c[128]; // words 8..11
    for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<vec *>(c + 32 * i), x[8 + i]);
    __asm__ volatile(
        "movl $10, %%r11d\n\t"
        CHACHA20_LOADC(0)
        "1:\n\t"
        // Column round: columns 0, 1 with words 8, 9; then 2, 3 with 10, 11.
        CHACHA20_QR2(x0, x4, x12, x1, x5, x13)
        CHACHA20_STOREC(0) CHACHA20_LOADC(2)
        CHACHA20_QR2(x2, x6, x14, x3, x7, x15)
        // Diagonal round: words 10, 11 first, while they are in registers.
        CHACHA20_QR2(x0, x5, x15, x1, x6, x12)
        CHACHA20_STOREC(2) CHACHA20_LOADC(0)
        CHACHA20_QR2(x2, x7, x13, x3, x4, x14)
        "decl %%r11d\n\t"
        "jnz 1b\n\t"
        CHACHA20_STOREC(0)
        : [x0] "+x"(x[0]), [x1] "+x"(x[1]), [x2] "+x"(x[2]), [x3] "+x"(x[3]),
          [x4] "+x"(x[4]), [x5] "+x"(x[5]), [x6] "+x"(x[6]), [x7] "+x"(x[7]),
          [x12] "+x"(x[12]), [x13] "+x"(x[13]), [x14] "+x"(x[14]), [x15] "+x"(x[15])
        : [c] "r"(c), [pattern] "r"(rotate_patterns)
        : "cc", "memory", "r11", "xmm12", "xmm13", "xmm14", "xmm15");
    for (int i = 0; i < 4; ++i)
        x[8 + i] = _mm256_loadu_si256(reinterpret_cast<const vec *>(c + 32 * i));
    secure_wipe(c, sizeof c);
}
// clang-format on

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
    double_rounds8(x);
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], v[i]);

    vec rows[16];
    transpose8(x, rows);         // rows[b]: words 0..7 of block b
    transpose8(x + 8, rows + 8); // rows[8 + b]: words 8..15 of block b
    for (int b = 0; b < 8; ++b) ks[2 * b] = rows[b], ks[2 * b + 1] = rows[8 + b];
}

// One quarter round on all four columns of `sets` pairs of blocks, step by
// step across the sets so that independent work sits side by side.
template <size_t sets> CHACHA20_AVX2_INLINE void quarter_rounds(vec *a, vec *b, vec *c, vec *d) {
    for (size_t s = 0; s < sets; ++s) a[s] = _mm256_add_epi32(a[s], b[s]);
    for (size_t s = 0; s < sets; ++s) d[s] = rotl16(_mm256_xor_si256(d[s], a[s]));
    for (size_t s = 0; s < sets; ++s) c[s] = _mm256_add_epi32(c[s], d[s]);
    for (size_t s = 0; s < sets; ++s) b[s] = rotl<12>(_mm256_xor_si256(b[s], c[s]));
    for (size_t s = 0; s < sets; ++s) a[s] = _mm256_add_epi32(a[s], b[s]);
    for (size_t s = 0; s < sets; ++s) d[s] = rotl8(_mm256_xor_si256(d[s], a[s]));
    for (size_t s = 0; s < sets; ++s) c[s] = _mm256_add_epi32(c[s], d[s]);
    for (size_t s = 0; s < sets; ++s) b[s] = rotl<7>(_mm256_xor_si256(b[s], c[s]));
}

// Rotates rows b, c, d left by one, two, three words (diagonals to columns),
// or back.
template <size_t sets, int b_turn, int d_turn>
CHACHA20_AVX2_INLINE void turn_rows(vec *b, vec *c, vec *d) {
    for (size_t s = 0; s < sets; ++s) {
        b[s] = _mm256_shuffle_epi32(b[s], b_turn);
        c[s] = _mm256_shuffle_epi32(c[s], 0x4e);
        d[s] = _mm256_shuffle_epi32(d[s], d_turn);
    }
}

// Keystream of blocks counter .. counter + 2 * sets - 1: ks[2k] and
// ks[2k + 1] are the two halves of block k, in byte order.
template <size_t sets>
CHACHA20_AVX2_INLINE void keystream_rows(const uint32_t input[16], uint64_t counter, vec *ks) {
    const vec a_in =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(input)));
    const vec b_in =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 4)));
    const vec c_in =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(input + 8)));
    const vec d_base = _mm256_setr_epi32(
        int(uint32_t(counter)), int(uint32_t(counter >> 32)), int(input[14]), int(input[15]),
        int(uint32_t(counter)), int(uint32_t(counter >> 32)), int(input[14]), int(input[15]));
    vec a[sets], b[sets], c[sets], d[sets], d_in[sets];
    for (size_t s = 0; s < sets; ++s) {
        d_in[s] =
            _mm256_add_epi64(d_base, _mm256_setr_epi64x(int64_t(2 * s), 0, int64_t(2 * s + 1), 0));
        a[s] = a_in, b[s] = b_in, c[s] = c_in, d[s] = d_in[s];
    }
    for (int i = 0; i < 10; ++i) {
        quarter_rounds<sets>(a, b, c, d);
        turn_rows<sets, 0x39, 0x93>(b, c, d);
        quarter_rounds<sets>(a, b, c, d);
        turn_rows<sets, 0x93, 0x39>(b, c, d);
    }
    for (size_t s = 0; s < sets; ++s) {
        a[s] = _mm256_add_epi32(a[s], a_in), b[s] = _mm256_add_epi32(b[s], b_in);
        c[s] = _mm256_add_epi32(c[s], c_in), d[s] = _mm256_add_epi32(d[s], d_in[s]);
        // Low halves belong to block 2s, high halves to block 2s + 1.
        ks[4 * s] = _mm256_permute2x128_si256(a[s], b[s], 0x20);
        ks[4 * s + 1] = _mm256_permute2x128_si256(c[s], d[s], 0x20);
        ks[4 * s + 2] = _mm256_permute2x128_si256(a[s], b[s], 0x31);
        ks[4 * s + 3] = _mm256_permute2x128_si256(c[s], d[s], 0x31);
    }
}

CHACHA20_AVX2_INLINE void xor32(uint8_t *out, const uint8_t *in, vec ks) {
    const vec data = _mm256_loadu_si256(reinterpret_cast<const vec *>(in));
    _mm256_storeu_si256(reinterpret_cast<vec *>(out), _mm256_xor_si256(data, ks));
}

// The final 1..7 blocks through a buffer, which also yields the last block's
// keystream for the context: eight lanes for more than four blocks, else
// only as many pairs of rows as needed.
template <size_t sets>
CHACHA20_AVX2_INLINE void final_blocks(const uint32_t input[16], uint64_t counter, size_t blocks,
                                       const uint8_t *in, uint8_t *out,
                                       uint8_t last_keystream[64]) {
    uint8_t buffer[128 * sets];
    {
        vec ks[4 * sets];
        if constexpr (sets == 4) {
            keystream8(input, counter, ks);
        } else {
            keystream_rows<sets>(input, counter, ks);
        }
        for (size_t i = 0; i < 4 * sets; ++i)
            _mm256_storeu_si256(reinterpret_cast<vec *>(buffer + 32 * i), ks[i]);
    }
    apply_final_blocks(buffer, sizeof buffer, blocks, in, out, last_keystream);
}

} // namespace

CHACHA20_AVX2 void chacha20_x8_avx2(const uint32_t input[16], uint64_t counter, size_t blocks,
                                    const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]) {
    // Whole groups of eight straight into out; the last block's keystream
    // also goes to the context when the run ends with a whole group.
    for (; blocks >= 8; blocks -= 8, counter += 8, in += 512, out += 512) {
        vec ks[16];
        keystream8(input, counter, ks);
        for (int i = 0; i < 16; ++i) xor32(out + 32 * i, in + 32 * i, ks[i]);
        if (blocks == 8) {
            _mm256_storeu_si256(reinterpret_cast<vec *>(last_keystream), ks[14]);
            _mm256_storeu_si256(reinterpret_cast<vec *>(last_keystream + 32), ks[15]);
        }
    }
    if (blocks == 0) return;
    if (blocks > 4) {
        final_blocks<4>(input, counter, blocks, in, out, last_keystream);
    } else if (blocks > 2) {
        final_blocks<2>(input, counter, blocks, in, out, last_keystream);
    } else {
        final_blocks<1>(input, counter, blocks, in, out, last_keystream);
    }
}

// secure_wipe_stack with 32-byte stores, about twice as fast as the string
// store that the generic one compiles to. Unaligned stores: Win64 keeps the
// stack 16-byte aligned only. The barrier in the loop keeps the compiler
// from turning it back into a memset.
[[gnu::noinline]] CHACHA20_AVX2 void chacha20_x8_avx2_wipe_stack() {
    unsigned char below[2560];
    for (size_t i = 0; i < sizeof below; i += 32) {
        _mm256_storeu_si256(reinterpret_cast<vec *>(below + i), _mm256_setzero_si256());
        __asm__ __volatile__("" : : "r"(below) : "memory");
    }
}

#endif
