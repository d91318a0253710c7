// Poly1305 over p = 2^130 - 5 in radix 2^64. Every step is straight-line
// arithmetic: carries travel through 128-bit sums, the final reduction is a
// masked select, and nothing branches on the key, the message or the tag.
#include "poly1305.h"

#include <bit>
#include <cstring>

#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

namespace {

// GCC and clang have it on every 64-bit target, mingw-w64 included.
__extension__ typedef unsigned __int128 u128;

// One load on a little-endian machine, byte by byte elsewhere.
inline uint64_t load64_le(const uint8_t *p) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

inline void store64_le(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The accumulator h0 + 2^64 h1 + 2^128 h2 and the key in locals, so that a
// run of blocks stays in registers.
struct limbs {
    uint64_t h0, h1, h2, r0, r1, s1;
};

// h = (h + m + hibit * 2^128) * r, partly reduced. In: h2 <= 4 (every
// producer of h leaves it so), m < 2^128. Out: h2 <= 4 again, so h < 2p.
inline void absorb(uint64_t &h0, uint64_t &h1, uint64_t &h2, uint64_t r0, uint64_t r1, uint64_t s1,
                   const uint8_t m[16], uint64_t hibit) {
    // a = h + m + hibit * 2^128: a0, a1 < 2^64, a2 <= 4 + 1 + 1 = 6.
    u128 t = u128(h0) + load64_le(m);
    const uint64_t a0 = uint64_t(t);
    t = u128(h1) + load64_le(m + 8) + uint64_t(t >> 64);
    const uint64_t a1 = uint64_t(t);
    const uint64_t a2 = h2 + uint64_t(t >> 64) + hibit;

    // Clamping leaves r0, r1 < 2^60 and r1 a multiple of 4, so s1 = 5 r1 / 4
    // < 2^60.33 and a2 * s1 < 2^63. Column 0 (a1 r1 2^128 folded by 5/4
    // into s1): d0 < 2^124 + 2^124.33 < 2^126. Column 1: d1 < 2 * 2^124 +
    // 2^63 + 2^62 < 2^125.1.
    const u128 d0 = u128(a0) * r0 + u128(a1) * s1;
    const u128 d1 = u128(a0) * r1 + u128(a1) * r0 + (a2 * s1) + uint64_t(d0 >> 64);
    // Bits 128 and up: top < 6 * 2^60 + 2^61.1 < 2^63.2.
    const uint64_t top = a2 * r0 + uint64_t(d1 >> 64);

    // Bits 130 and up, times 5, back into the bottom: c = 5 (top >> 2) <
    // 2^63.6, so h0's sum carries at most 1, and so does h1's; h2 = (top & 3)
    // plus that carry is at most 4.
    const uint64_t c = (top >> 2) + (top & ~uint64_t(3));
    t = u128(uint64_t(d0)) + c;
    h0 = uint64_t(t);
    t = u128(uint64_t(d1)) + uint64_t(t >> 64);
    h1 = uint64_t(t);
    h2 = (top & 3) + uint64_t(t >> 64);
}

inline void absorb(limbs &x, const uint8_t m[16], uint64_t hibit) {
    absorb(x.h0, x.h1, x.h2, x.r0, x.r1, x.s1, m, hibit);
}

void absorb_scalar(poly1305_state *state, const uint8_t *msg, size_t blocks, uint64_t hibit) {
    uint64_t h0 = state->h0, h1 = state->h1, h2 = state->h2;
    const uint64_t r0 = state->r0, r1 = state->r1, s1 = state->s1;
    for (size_t i = 0; i < blocks; ++i) absorb(h0, h1, h2, r0, r1, s1, msg + 16 * i, hibit);
    state->h0 = h0, state->h1 = h1, state->h2 = h2;
}

#if POLY1305_AVX2 || POLY1305_IFMA
// r, r^2, r^3, r^4 in radix 2^64, each partly reduced (below 2^131, the top
// word at most 4).
void powers_of_r(const poly1305_state *state, uint64_t powers[4][3]) {
    limbs x{state->r0, state->r1, 0, state->r0, state->r1, state->s1};
    const uint8_t zero[16] = {};
    for (int k = 0; k < 4; ++k) {
        if (k != 0) absorb(x, zero, 0); // x = x * r
        powers[k][0] = x.h0, powers[k][1] = x.h1, powers[k][2] = x.h2;
    }
    secure_wipe(&x, sizeof x);
}
#endif

#if POLY1305_IFMA
// Runs shorter than one group of sixteen blocks stay scalar. On Zen 5 the
// powers and the lanes' final multiply cost about as much as sixteen scalar
// blocks (70 ns either way for 256 bytes); from there the lanes win (384
// bytes: 90 ns against 105; 448: 95 against 122), the last partial group
// included.
constexpr size_t ifma_min_blocks = 16;

// The lanes from the state's key and accumulator. Not inlined, nor is
// ifma_finish: what they spill lies below their caller's frame, where its
// wipe of the stack reaches.
[[gnu::noinline]] void ifma_start(poly1305_lanes *lanes, const poly1305_state *state) {
    uint64_t r[4][3], powers[3][4], l[3];
    powers_of_r(state, r);
    for (int k = 0; k < 4; ++k) {
        poly1305_limbs44_from_radix64(r[k], l);
        for (int i = 0; i < 3; ++i) powers[i][k] = l[i];
    }
    const uint64_t h[3] = {state->h0, state->h1, state->h2};
    poly1305_limbs44_from_radix64(h, l);
    poly1305_ifma_begin(lanes, powers, l);
    secure_wipe(r, sizeof r);
    secure_wipe(powers, sizeof powers);
    secure_wipe(l, sizeof l);
}

// The lanes' sum back into the state's accumulator; the lanes are wiped.
[[gnu::noinline]] void ifma_finish(poly1305_lanes *lanes, poly1305_state *state) {
    // Lanes that never took a group hold just the state's accumulator.
    if (lanes->started) {
        uint64_t sums[3], h[3];
        poly1305_ifma_end(lanes, sums);
        poly1305_limbs44_to_radix64(sums, h);
        state->h0 = h[0], state->h1 = h[1], state->h2 = h[2];
        secure_wipe(sums, sizeof sums);
        secure_wipe(h, sizeof h);
    }
    secure_wipe(lanes, sizeof *lanes);
}

// One run of 16 or more blocks in lanes of its own. Not inlined, so that
// the lanes stay out of the frame of absorb_blocks, whose scalar spills the
// AEAD wipes below its own frame.
[[gnu::noinline]] void absorb_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks) {
    poly1305_lanes lanes;
    ifma_start(&lanes, state);
    poly1305_ifma_blocks(&lanes, msg, blocks / 16);
    if (blocks % 16 != 0) poly1305_ifma_tail(&lanes, msg + 256 * (blocks / 16), blocks % 16);
    ifma_finish(&lanes, state);
    secure_wipe_stack<ifma_start_stack_wipe>();
}
#endif

#if POLY1305_AVX2
// Runs shorter than this stay scalar: the powers of r cost some blocks' time.
constexpr size_t avx2_min_blocks = 32;

// 8 * pairs blocks through the vector run, which also stores them to copy
// when that is not null.
void absorb_avx2(poly1305_state *state, const uint8_t *msg, uint8_t *copy, size_t pairs) {
    uint64_t r[4][3];
    powers_of_r(state, r);
    uint32_t powers[4][5];
    uint64_t l[5];
    for (int k = 0; k < 4; ++k) {
        poly1305_to_limbs26(r[k][0], r[k][1], r[k][2], l);
        for (int i = 0; i < 5; ++i) powers[k][i] = uint32_t(l[i]);
    }
    secure_wipe(r, sizeof r);
    poly1305_to_limbs26(state->h0, state->h1, state->h2, l);
    if (copy != nullptr) {
        poly1305_avx2_copy(l, powers, msg, copy, pairs);
        secure_wipe_stack<poly1305_avx2_copy_stack_wipe>(); // what the vector code spilled
    } else {
        poly1305_avx2(l, powers, msg, pairs);
        secure_wipe_stack<poly1305_avx2_stack_wipe>();
    }
    secure_wipe(powers, sizeof powers);
    poly1305_from_limbs26(l, &state->h0, &state->h1, &state->h2);
    secure_wipe(l, sizeof l);
}

bool have_avx2() {
    __builtin_cpu_init(); // see chacha20_kernel_available
    return __builtin_cpu_supports("avx2");
}

bool avx2_takes(size_t blocks) { return blocks >= avx2_min_blocks && have_avx2(); }
#endif

void absorb_blocks(poly1305_state *state, const uint8_t *msg, size_t blocks, uint64_t hibit) {
#if POLY1305_IFMA
    if (hibit == 1 && blocks >= ifma_min_blocks && poly1305_ifma_available()) {
        absorb_ifma(state, msg, blocks);
        return;
    }
#endif
#if POLY1305_AVX2
    if (hibit == 1 && avx2_takes(blocks)) {
        absorb_avx2(state, msg, nullptr, blocks / 8);
        msg += 16 * (blocks - blocks % 8);
        blocks %= 8;
    }
#endif
    absorb_scalar(state, msg, blocks, hibit);
}

// The last 1 to 15 bytes of a message into a block, byte by byte. Not
// memcpy: a copy of unknown length becomes a call, and x86-64 glibc versions
// memcpy at GLIBC_2.14, which would raise the glibc the module needs (see
// cmake/wheel_platform.py); the empty asm keeps the compiler from turning
// the loop back into that call.
void copy_short(uint8_t *out, const uint8_t *in, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = in[i];
#if defined(__GNUC__)
        __asm__ __volatile__("");
#endif
    }
}

// A copy of n bytes by the C library's fast copy. memmove, not memcpy, for
// the reason copy_short gives (memmove is at GLIBC_2.2.5); the empty asm
// hides that the two cannot overlap, which would let the compiler call
// memcpy all the same.
void copy_bytes(uint8_t *to, const uint8_t *from, size_t n) {
    __asm__("" : "+r"(to));
    std::memmove(to, from, n);
}

} // namespace

#if POLY1305_IFMA
bool poly1305_ifma_available() {
#if CHACHA20_AVX512_SIMDE
    return true; // portable code
#elif CHACHA20_BENCH_AVX2_POLY1305
    return false; // a benchmark's build: the AVX2 run timed on a processor with IFMA
#else
    __builtin_cpu_init(); // GCC's runtime reports avx512f only with the zmm state enabled
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512ifma");
#endif
}

void poly1305_blocks_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks) {
    absorb_ifma(state, msg, blocks);
}
#endif

void poly1305_run_begin(poly1305_run *run, poly1305_state *state, size_t len) {
    run->state = state;
#if POLY1305_IFMA
    // The powers now, before the caller's next work (the cipher's pass),
    // which the processor can overlap with their chain of multiplies.
    run->lanes_on = len / 16 >= ifma_min_blocks && poly1305_ifma_available();
    if (run->lanes_on) ifma_start(&run->lanes, state);
#else
    (void)len;
#endif
}

void poly1305_run_padded(poly1305_run *run, const uint8_t *msg, size_t len) {
#if POLY1305_IFMA
    if (run->lanes_on && len >= 256) {
        const size_t groups = len / 256;
        poly1305_ifma_blocks(&run->lanes, msg, groups);
        msg += 256 * groups, len -= 256 * groups;
        // The last piece: its last whole blocks into the lanes too.
        if (len >= 16) poly1305_ifma_tail(&run->lanes, msg, len / 16);
        msg += len - len % 16, len %= 16;
    }
    if (len != 0) poly1305_run_end(run); // a partial block after the lanes' sum
#endif
    poly1305_padded(run->state, msg, len);
}

void poly1305_run_padded_copy(poly1305_run *run, const uint8_t *msg, uint8_t *copy, size_t len) {
    size_t done = 0;
#if POLY1305_IFMA
    if (run->lanes_on && len >= 256) {
        done = len - len % 256;
        poly1305_ifma_blocks_copy(&run->lanes, msg, copy, done / 256);
    }
#endif
#if POLY1305_AVX2
    // Where poly1305_padded would take the AVX2 run: its loads are the copy
    // too, and the blocks it leaves go the scalar way below.
    if (done == 0 && avx2_takes(len / 16)) {
        done = len - len % 128;
        absorb_avx2(run->state, msg, copy, done / 128);
    }
#endif
    copy_bytes(copy + done, msg + done, len - done);
    poly1305_run_padded(run, copy + done, len - done);
}

void poly1305_run_end(poly1305_run *run) {
#if POLY1305_IFMA
    if (run->lanes_on) ifma_finish(&run->lanes, run->state);
    run->lanes_on = false;
#else
    (void)run;
#endif
}

constexpr uint64_t mask26 = (uint64_t(1) << 26) - 1;

// h < 2^131 (h2 < 8): limbs 0 to 3 below 2^26, limb 4 below 2^27.
void poly1305_to_limbs26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5]) {
    l[0] = h0 & mask26;
    l[1] = (h0 >> 26) & mask26;
    l[2] = ((h0 >> 52) | (h1 << 12)) & mask26;
    l[3] = (h1 >> 14) & mask26;
    l[4] = (h1 >> 40) | (h2 << 24);
}

// Limbs below 2^29 each (the vector run's lane sums), so their value is
// below 2^133.
void poly1305_from_limbs26(uint64_t l[5], uint64_t *h0, uint64_t *h1, uint64_t *h2) {
    // One carry pass: limbs 0 to 3 below 2^26 (each carry below 2^3 + 1);
    // limb 4 below 2^29 + 9, so bits 130 and up (l4 >> 26) are at most 8.
    for (int i = 0; i < 4; ++i) l[i + 1] += l[i] >> 26, l[i] &= mask26;
    // Those bits times 5 (2^130 = 5 mod p) into limb 0: below 2^26 + 40;
    // limb 4 below 2^26.
    l[0] += 5 * (l[4] >> 26), l[4] &= mask26;
    // Limb 0's carry is at most 1, so limb 1 is at most 2^26: exactly 2^26
    // when it was 2^26 - 1. Its bit 26 then lands on limb 2's lowest bit,
    // so the limbs must be added, not or-ed.
    l[1] += l[0] >> 26, l[0] &= mask26;
    // l0 + 2^26 l1 + 2^52 l2 is below 2^26 + 2^52 + 2^78: no 128-bit
    // overflow. The whole is below 2^130 + 2^52: h2 is at most 4, h < 2p.
    u128 t = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52);
    *h0 = uint64_t(t);
    t = (t >> 64) + (u128(l[3]) << 14) + (u128(l[4]) << 40);
    *h1 = uint64_t(t);
    *h2 = uint64_t(t >> 64);
}

void poly1305_init(poly1305_state *state, const uint8_t key[32]) {
    state->r0 = load64_le(key) & 0x0ffffffc0fffffff;
    state->r1 = load64_le(key + 8) & 0x0ffffffc0ffffffc;
    state->s1 = state->r1 + (state->r1 >> 2);
    state->h0 = state->h1 = state->h2 = 0;
    state->pad0 = load64_le(key + 16);
    state->pad1 = load64_le(key + 24);
}

void poly1305_blocks(poly1305_state *state, const uint8_t *msg, size_t blocks) {
    absorb_blocks(state, msg, blocks, 1);
}

void poly1305_padded(poly1305_state *state, const uint8_t *msg, size_t len) {
    poly1305_blocks(state, msg, len / 16);
    const size_t rest = len % 16;
    if (rest == 0) return;
    uint8_t block[16] = {};
    copy_short(block, msg + len - rest, rest);
    absorb_blocks(state, block, 1, 1);
    secure_wipe(block, sizeof block);
}

void poly1305_finish(poly1305_state *state, const uint8_t *rest, size_t rest_len, uint8_t tag[16]) {
    if (rest_len != 0) {
        uint8_t block[16] = {};
        copy_short(block, rest, rest_len);
        block[rest_len] = 1;
        absorb_blocks(state, block, 1, 0);
        secure_wipe(block, sizeof block);
    }
    // h < 2p (h2 <= 4): h mod p is h + 5 - 2^130 where that is not
    // negative, that is where h + 5 reaches bit 130, else h. g2 is at most 7,
    // so g2 >> 2 is 0 or 1; above 2p + 4 it would be 2 and the mask wrong.
    const uint64_t h0 = state->h0, h1 = state->h1, h2 = state->h2;
    u128 t = u128(h0) + 5;
    const uint64_t g0 = uint64_t(t);
    t = u128(h1) + (t >> 64);
    const uint64_t g1 = uint64_t(t);
    const uint64_t g2 = h2 + uint64_t(t >> 64);
    const uint64_t take_g = 0 - (g2 >> 2); // all ones or zero
    const uint64_t f0 = (h0 & ~take_g) | (g0 & take_g);
    const uint64_t f1 = (h1 & ~take_g) | (g1 & take_g);

    // (h + s) mod 2^128.
    t = u128(f0) + state->pad0;
    store64_le(tag, uint64_t(t));
    store64_le(tag + 8, f1 + state->pad1 + uint64_t(t >> 64));
    secure_wipe(state, sizeof *state);
}

void poly1305_mac(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t tag[16]) {
    poly1305_state state;
    poly1305_init(&state, key);
    poly1305_blocks(&state, msg, len / 16);
    poly1305_finish(&state, msg + len - len % 16, len % 16, tag);
}
