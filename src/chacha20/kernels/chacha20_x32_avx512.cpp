// Thirty-two ChaCha20 blocks at once with AVX-512: two groups of sixteen in
// the lane layout (one state word per zmm register, one block per lane),
// interleaved so that the second group's work fills the first one's latency.
// The thirty-two state words fill all thirty-two zmm registers; vprold needs
// no temporary, and the feed-forward takes its words as broadcast memory
// operands. GCC 12's own allocation of that spills on every double round, so
// the rounds are inline assembly with the registers fixed. A final group
// of 17 to 31 blocks takes a pass of 32 too, a final 1 to 16 blocks the
// row-layout kernel.
#define CHACHA20_AVX512_NATIVE // inline assembly: never through SIMDe
#include "chacha20_avx512_lanes.h"
#include "common/stack_wipe_sizes.h"

#if CHACHA20_X86_KERNELS

namespace {

// Per-call scratch: the counter lanes of both groups (words 12 and 13), and
// the second group's words 12 to 15 of keystream, which wait there while the
// first group is transposed and applied: an asm statement takes at most 30
// operands, so 28 registers leave it as outputs (with the two pointers in).
// Wiped once before the kernel returns.
constexpr size_t counter_at = 0, counter_size = 4 * 64;
constexpr size_t parked_words = 4, in_registers = 32 - parked_words;
constexpr size_t second_at = counter_at + counter_size, second_size = parked_words * 64;
constexpr size_t scratch_size = second_at + second_size;
static_assert(scratch_size == chacha20_x32_avx512_own_buffers);

// Register allocation: word i of the first group in zmm<i>, of the second
// in zmm<16 + i>. Each quarter round (a, b, c, d) runs its first two steps
// (a += b, d ^= a, d <<<= 16; c += d, b ^= c, b <<<= 12), then the next
// quarter round its own, the eight of both groups in turn; then the last
// two steps likewise. This order ran faster than one step of all eight at a
// time on the processor it was measured on (docs/performance.md): the
// rounds hold four vector pipes either way, and all vprold go to two of
// them.
// clang-format off
#define CHACHA20_ADD(a, b) "vpaddd %%zmm" #b ", %%zmm" #a ", %%zmm" #a "\n\t"
#define CHACHA20_XOR(a, d) "vpxord %%zmm" #a ", %%zmm" #d ", %%zmm" #d "\n\t"
#define CHACHA20_ROL(r, d) "vprold $" #r ", %%zmm" #d ", %%zmm" #d "\n\t"
// Two steps of one quarter round: rotations r, then s.
#define CHACHA20_TWO_STEPS(r, s, a, b, c, d)                                                       \
    CHACHA20_ADD(a, b) CHACHA20_XOR(a, d) CHACHA20_ROL(r, d)                                       \
    CHACHA20_ADD(c, d) CHACHA20_XOR(c, b) CHACHA20_ROL(s, b)
#define CHACHA20_FIRST_HALF(...) CHACHA20_TWO_STEPS(16, 12, __VA_ARGS__)
#define CHACHA20_SECOND_HALF(...) CHACHA20_TWO_STEPS(8, 7, __VA_ARGS__)
#define CHACHA20_TWO_STEPS_OF(half, q) CHACHA20_##half q
#define CHACHA20_EACH8(half, q0, q1, q2, q3, q4, q5, q6, q7)                                       \
    CHACHA20_TWO_STEPS_OF(half, q0) CHACHA20_TWO_STEPS_OF(half, q1)                                \
    CHACHA20_TWO_STEPS_OF(half, q2) CHACHA20_TWO_STEPS_OF(half, q3)                                \
    CHACHA20_TWO_STEPS_OF(half, q4) CHACHA20_TWO_STEPS_OF(half, q5)                                \
    CHACHA20_TWO_STEPS_OF(half, q6) CHACHA20_TWO_STEPS_OF(half, q7)
// Four quarter rounds (a, b, c, d) of each group.
#define CHACHA20_QUARTERS(...)                                                                     \
    CHACHA20_EACH8(FIRST_HALF, __VA_ARGS__) CHACHA20_EACH8(SECOND_HALF, __VA_ARGS__)

// Both groups start from the words broadcast from the context, the counter
// words from the scratch's lanes; the feed-forward adds the same.
#define CHACHA20_LOAD(i, j)                                                                        \
    "vpbroadcastd " #i "*4(%[input]), %%zmm" #i "\n\t"                                             \
    "vmovdqa64 %%zmm" #i ", %%zmm" #j "\n\t"
#define CHACHA20_LOAD_COUNTER(i, lane) "vmovdqu64 " #lane "*64(%[s]), %%zmm" #i "\n\t"
#define CHACHA20_FEED(i, j)                                                                        \
    "vpaddd " #i "*4(%[input])%{1to16%}, %%zmm" #i ", %%zmm" #i "\n\t"                             \
    "vpaddd " #i "*4(%[input])%{1to16%}, %%zmm" #j ", %%zmm" #j "\n\t"
#define CHACHA20_FEED_COUNTER(i, lane) "vpaddd " #lane "*64(%[s]), %%zmm" #i ", %%zmm" #i "\n\t"
// Each state word but the counter's, as its registers in the two groups;
// each counter word, as its register and its lane in the scratch.
#define CHACHA20_WORDS(op)                                                                         \
    op(0, 16) op(1, 17) op(2, 18) op(3, 19) op(4, 20) op(5, 21) op(6, 22) op(7, 23) op(8, 24)      \
    op(9, 25) op(10, 26) op(11, 27) op(14, 30) op(15, 31)
#define CHACHA20_COUNTERS(op) op(12, 0) op(13, 1) op(28, 2) op(29, 3)
#define CHACHA20_PARK(i, j) "vmovdqu64 %%zmm" #j ", " #i "*64+256(%[s])\n\t"
#define CHACHA20_PARKED(op) op(0, 28) op(1, 29) op(2, 30) op(3, 31)
// clang-format on

// The 16 words of 32 blocks, the counter lanes at the scratch's counter_at:
// words i of the first group in x[i], words 0 to 11 of the second in
// x[16 + i], its words 12 to 15 in the scratch at second_at.
CHACHA20_AVX512_INLINE void block_words32(const uint32_t input[16], uint8_t *scratch,
                                          vec x[in_registers]) {
    static_assert(counter_at == 0 && second_at == 256 && in_registers == 28);
    register vec x0 asm("zmm0"), x1 asm("zmm1"), x2 asm("zmm2"), x3 asm("zmm3");
    register vec x4 asm("zmm4"), x5 asm("zmm5"), x6 asm("zmm6"), x7 asm("zmm7");
    register vec x8 asm("zmm8"), x9 asm("zmm9"), x10 asm("zmm10"), x11 asm("zmm11");
    register vec x12 asm("zmm12"), x13 asm("zmm13"), x14 asm("zmm14"), x15 asm("zmm15");
    register vec y0 asm("zmm16"), y1 asm("zmm17"), y2 asm("zmm18"), y3 asm("zmm19");
    register vec y4 asm("zmm20"), y5 asm("zmm21"), y6 asm("zmm22"), y7 asm("zmm23");
    register vec y8 asm("zmm24"), y9 asm("zmm25"), y10 asm("zmm26"), y11 asm("zmm27");
    // clang-format off
    __asm__ volatile(
        CHACHA20_WORDS(CHACHA20_LOAD) CHACHA20_COUNTERS(CHACHA20_LOAD_COUNTER)
        "movl $10, %%r11d\n\t"
        "1:\n\t"
        CHACHA20_QUARTERS((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                          (16, 20, 24, 28), (17, 21, 25, 29), (18, 22, 26, 30), (19, 23, 27, 31))
        CHACHA20_QUARTERS((0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14),
                          (16, 21, 26, 31), (17, 22, 27, 28), (18, 23, 24, 29), (19, 20, 25, 30))
        "decl %%r11d\n\t"
        "jnz 1b\n\t"
        CHACHA20_WORDS(CHACHA20_FEED) CHACHA20_COUNTERS(CHACHA20_FEED_COUNTER)
        CHACHA20_PARKED(CHACHA20_PARK)
        : "=v"(x0), "=v"(x1), "=v"(x2), "=v"(x3), "=v"(x4), "=v"(x5), "=v"(x6), "=v"(x7),
          "=v"(x8), "=v"(x9), "=v"(x10), "=v"(x11), "=v"(x12), "=v"(x13), "=v"(x14), "=v"(x15),
          "=v"(y0), "=v"(y1), "=v"(y2), "=v"(y3), "=v"(y4), "=v"(y5), "=v"(y6), "=v"(y7),
          "=v"(y8), "=v"(y9), "=v"(y10), "=v"(y11)
        : [s] "r"(scratch), [input] "r"(input)
        : "cc", "memory", "r11", "xmm28", "xmm29", "xmm30", "xmm31");
    // clang-format on
    x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3, x[4] = x4, x[5] = x5, x[6] = x6, x[7] = x7;
    x[8] = x8, x[9] = x9, x[10] = x10, x[11] = x11, x[12] = x12, x[13] = x13, x[14] = x14;
    x[15] = x15, x[16] = y0, x[17] = y1, x[18] = y2, x[19] = y3, x[20] = y4, x[21] = y5;
    x[22] = y6, x[23] = y7, x[24] = y8, x[25] = y9, x[26] = y10, x[27] = y11;
}

// Blocks counter .. counter + count - 1 (count 17..32) applied to in; `last`,
// where given, receives the final one's keystream.
CHACHA20_AVX512_INLINE void blocks32(const uint32_t input[16], uint8_t *scratch, uint64_t counter,
                                     size_t count, const uint8_t *in, uint8_t *out, uint8_t *last) {
    vec low, high;
    counter_lanes(counter, low, high);
    store(scratch + counter_at, low), store(scratch + counter_at + 64, high);
    counter_lanes(counter + 16, low, high);
    store(scratch + counter_at + 128, low), store(scratch + counter_at + 192, high);
    // Both groups' words stay in registers while the first group is applied
    // (GCC 12 keeps them there: 28 live and four for the transposition).
    vec x[32];
    block_words32(input, scratch, x);
    put_blocks16(x, 16, in, out, nullptr);
#pragma GCC unroll 4
    for (size_t i = 0; i < parked_words; ++i)
        x[in_registers + i] = load(scratch + second_at + 64 * i);
    put_blocks16(x + 16, count - 16, in + 1024, out + 1024, last);
}

} // namespace

CHACHA20_AVX512 void chacha20_x32_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                                         const uint8_t *in, uint8_t *out,
                                         uint8_t last_keystream[64]) {
    // A final 1 to 16 blocks go to the row-layout kernel, whose sets of four
    // take less time for them than a pass of 32 (docs/performance.md) and
    // keep their keystream in registers.
    if (blocks <= 16) {
        chacha20_rows_avx512(input, counter, blocks, in, out, last_keystream);
        return;
    }
    uint8_t scratch[scratch_size];
    for (; blocks > 32; blocks -= 32, counter += 32, in += 2048, out += 2048)
        blocks32(input, scratch, counter, 32, in, out, nullptr);
    if (blocks > 16) {
        blocks32(input, scratch, counter, blocks, in, out, last_keystream);
    } else {
        chacha20_rows_avx512(input, counter, blocks, in, out, last_keystream);
    }
    // Vector stores: a memset compiles to a string store, slower at this size.
    vec zero = _mm512_setzero_si512();
    __asm__("" : "+v"(zero)); // or the loop becomes that memset again
    for (size_t i = second_at; i < scratch_size; i += 64) store(scratch + i, zero);
    __asm__ __volatile__("" : : "r"(scratch) : "memory");
}

#endif
