// The steps of the IFMA Poly1305 on eight 64-bit lanes, always inlined into
// the functions that run them: the lanes' run (poly1305_ifma.cpp) and the
// AEAD's one-pass kernel (aead/aead_one_pass_avx512.cpp). Three limbs of 44,
// 44 and 42 bits a lane, multiplied by vpmadd52luq/vpmadd52huq (the low and
// high 52 bits of a 52 x 52-bit product, added to a lane).
//
// Limb bounds, from which every step below is checked (tests/
// test_poly1305_ifma.cpp builds limbs at these bounds):
//   accumulator lanes after a carry:  l0 < 2^44, l1 <= 2^44, l2 <= 2^42 + 2^12
//   message limbs:                    m0, m1 < 2^44, m2 < 2^41 (2^128 bit set)
//   multiplicand (accumulator + m):   each limb < 2^46
//   multiplier (r^k after a carry):   b0 < 2^44, b1 <= 2^44, b2 < 2^43
//   column sums of one product:       each below 2^54
//   column sums of four products:     each below 2^56
// IFMA reads only the low 52 bits of its inputs, so every input must stay
// below 2^52: the carries below are never skipped.
//
// In each file its own copy (an unnamed namespace): in the SIMDe build the
// portable types of one file must not meet the processor's of another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/avx512_intrinsics.h"
#include "common/secure_wipe.h"
#include "poly1305.h"

#if POLY1305_IFMA

#if CHACHA20_AVX512_PORTABLE
#define POLY1305_IFMA_TARGET
#define POLY1305_IFMA_INLINE __attribute__((always_inline)) inline
#else
#define POLY1305_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512dq,avx512ifma")))
#define POLY1305_IFMA_INLINE                                                                       \
    __attribute__((target("avx512f,avx512vl,avx512dq,avx512ifma"), always_inline)) inline
#endif

namespace {

__extension__ typedef unsigned __int128 ifma_u128;

constexpr uint64_t ifma_mask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t ifma_mask42 = (uint64_t(1) << 42) - 1;

struct limbs3 {
    __m512i l0, l1, l2;
};

POLY1305_IFMA_INLINE __m512i set1(uint64_t v) { return _mm512_set1_epi64(int64_t(v)); }
POLY1305_IFMA_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi64(a, b); }

#if CHACHA20_AVX512_PORTABLE
// SIMDe 0.7.4 has no vpmadd52*: the same per lane, from a 128-bit product of
// the inputs' low 52 bits.
template <int shift> POLY1305_IFMA_INLINE __m512i madd52(__m512i a, __m512i b, __m512i c) {
    constexpr uint64_t mask52 = (uint64_t(1) << 52) - 1;
    alignas(64) uint64_t x[3][8];
    _mm512_store_si512(x[0], a), _mm512_store_si512(x[1], b), _mm512_store_si512(x[2], c);
    for (int i = 0; i < 8; ++i)
        x[0][i] += uint64_t((ifma_u128(x[1][i] & mask52) * (x[2][i] & mask52)) >> shift) & mask52;
    const __m512i out = _mm512_load_si512(x[0]);
    secure_wipe(x, sizeof x);
    return out;
}
POLY1305_IFMA_INLINE __m512i madd52lo(__m512i a, __m512i b, __m512i c) {
    return madd52<0>(a, b, c);
}
POLY1305_IFMA_INLINE __m512i madd52hi(__m512i a, __m512i b, __m512i c) {
    return madd52<52>(a, b, c);
}
#else
POLY1305_IFMA_INLINE __m512i madd52lo(__m512i a, __m512i b, __m512i c) {
    return _mm512_madd52lo_epu64(a, b, c);
}
POLY1305_IFMA_INLINE __m512i madd52hi(__m512i a, __m512i b, __m512i c) {
    return _mm512_madd52hi_epu64(a, b, c);
}
#endif

POLY1305_IFMA_INLINE limbs3 load3(const uint64_t l[3][8]) {
    return {_mm512_loadu_si512(l[0]), _mm512_loadu_si512(l[1]), _mm512_loadu_si512(l[2])};
}
POLY1305_IFMA_INLINE void store3(uint64_t l[3][8], const limbs3 &v) {
    _mm512_storeu_si512(l[0], v.l0), _mm512_storeu_si512(l[1], v.l1);
    _mm512_storeu_si512(l[2], v.l2);
}
POLY1305_IFMA_INLINE limbs3 add(const limbs3 &a, const limbs3 &b) {
    return {add(a.l0, b.l0), add(a.l1, b.l1), add(a.l2, b.l2)};
}

// Column sums c0, c1, c2 < 2^56 to limbs congruent mod p,
// l0 < 2^44, l1 <= 2^44, l2 <= 2^42 + 2^12. Two chains side by side:
// 0 -> 1 with 2 -> 0 (bits 130 and up, times 5), then 1 -> 2 with 0 -> 1.
POLY1305_IFMA_INLINE limbs3 carry(limbs3 c) {
    const __m512i m44 = set1(ifma_mask44);
    const __m512i k0 = _mm512_srli_epi64(c.l0, 44), k2 = _mm512_srli_epi64(c.l2, 42);
    c.l0 = _mm512_and_si512(c.l0, m44), c.l2 = _mm512_and_si512(c.l2, set1(ifma_mask42));
    // k0 < 2^12, k2 < 2^14 (5 k2 exact from IFMA): l0 < 2^44 + 2^17,
    // l1 < 2^56 + 2^12, l2 < 2^42.
    c.l1 = add(c.l1, k0), c.l0 = madd52lo(c.l0, k2, set1(5));
    const __m512i k1 = _mm512_srli_epi64(c.l1, 44), k0b = _mm512_srli_epi64(c.l0, 44);
    c.l1 = _mm512_and_si512(c.l1, m44), c.l0 = _mm512_and_si512(c.l0, m44);
    // k1 <= 2^12, k0b <= 1: l0 < 2^44, l1 <= 2^44 (a carry may land on
    // exactly 2^44, which the next product reads whole), l2 <= 2^42 + 2^12.
    c.l2 = add(c.l2, k1), c.l1 = add(c.l1, k0b);
    return c;
}

// 20 * b for a limb below 2^47: exact, since it stays below 2^52.
POLY1305_IFMA_INLINE __m512i times20(__m512i b) {
    return madd52lo(_mm512_setzero_si512(), b, set1(20));
}

// A multiplier and its limbs 1 and 2 times 20 (2^132 = 20 mod p): s1 = 20 b1
// < 2^48.4, s2 = 20 b2 < 2^47.4.
struct multiplier {
    limbs3 b;
    __m512i s1, s2;
};
POLY1305_IFMA_INLINE multiplier multiplier_of(const limbs3 &b) {
    return {b, times20(b.l1), times20(b.l2)};
}

// The low and high halves of products summed by column, before they are
// folded into column sums.
struct columns {
    __m512i lo0, hi0, lo1, hi1, lo2, hi2;
};

// Columns started from m's limbs (a block's, or zero: m0, m1 < 2^44,
// m2 < 2^41) in the low halves.
POLY1305_IFMA_INLINE columns columns_from(const limbs3 &m) {
    const __m512i z = _mm512_setzero_si512();
    return {m.l0, z, m.l1, z, m.l2, z};
}

// c += a * b. With a's limbs below 2^46, the products of column 0 are below
// 2^90, 2^93.4 and 2^94.4, so their high halves add below 6.5 * 2^40 < 2^43;
// column 1's below 2^90, 2^90 and 2^93.4 add below 2^41.6 and column 2's
// below 2^89, 2^90 and 2^90 below 3 * 2^38 (no s there). Each low half is
// below 2^52. So one product adds below 3 * 2^52 to each low column, below
// 2^43, 2^41.6 and 3 * 2^38 to the high ones.
POLY1305_IFMA_INLINE void accumulate(columns &c, const limbs3 &a, const multiplier &m) {
    const limbs3 &b = m.b;
    c.lo0 = madd52lo(madd52lo(madd52lo(c.lo0, a.l0, b.l0), a.l1, m.s2), a.l2, m.s1);
    c.hi0 = madd52hi(madd52hi(madd52hi(c.hi0, a.l0, b.l0), a.l1, m.s2), a.l2, m.s1);
    c.lo1 = madd52lo(madd52lo(madd52lo(c.lo1, a.l0, b.l1), a.l1, b.l0), a.l2, m.s2);
    c.hi1 = madd52hi(madd52hi(madd52hi(c.hi1, a.l0, b.l1), a.l1, b.l0), a.l2, m.s2);
    c.lo2 = madd52lo(madd52lo(madd52lo(c.lo2, a.l0, b.l2), a.l1, b.l1), a.l2, b.l0);
    c.hi2 = madd52hi(madd52hi(madd52hi(c.hi2, a.l0, b.l2), a.l1, b.l1), a.l2, b.l0);
}

// The column sums of one product (plus m): column k's high halves weigh
// 2^(44k + 52) = 2^(44(k + 1) + 8); column 2's weigh 2^140 = 5 * 2^10 mod p,
// a product that IFMA gives exactly (5 * 2^10 * hi2 < 15 * 2^48 < 2^52).
// c0 < 3 * 2^52 + 15 * 2^48 + 2^44, c1 < 3 * 2^52 + 2^51 + 2^44 and
// c2 < 3 * 2^52 + 2^49.6 + 2^41: all below 2^54.
POLY1305_IFMA_INLINE limbs3 fold_one(const columns &c) {
    return {madd52lo(c.lo0, c.hi2, set1(5 << 10)), add(c.lo1, _mm512_slli_epi64(c.hi0, 8)),
            add(c.lo2, _mm512_slli_epi64(c.hi1, 8))};
}

// The column sums of four products (plus m): the low columns below
// 12 * 2^52 + 2^44, the high ones below 2^45, 2^43.6 and 12 * 2^38, so that
// 5 * 2^10 * hi2 < 2^53.9 no longer fits IFMA's 52 bits: shifts and adds
// give it, 2^10 hi2 + 2^12 hi2. c0 < 12 * 2^52 + 15 * 2^50 + 2^44,
// c1 < 12 * 2^52 + 2^53 + 2^44, c2 < 12 * 2^52 + 2^51.6 + 2^41: all below
// 2^56.
POLY1305_IFMA_INLINE limbs3 fold_four(const columns &c) {
    const __m512i t = _mm512_slli_epi64(c.hi2, 10);
    return {add(add(c.lo0, t), _mm512_slli_epi64(t, 2)), add(c.lo1, _mm512_slli_epi64(c.hi0, 8)),
            add(c.lo2, _mm512_slli_epi64(c.hi1, 8))};
}

// a * b + m mod p, carried: the lanes' step.
POLY1305_IFMA_INLINE limbs3 multiply(const limbs3 &a, const multiplier &b, const limbs3 &m) {
    columns c = columns_from(m);
    accumulate(c, a, b);
    return carry(fold_one(c));
}

POLY1305_IFMA_INLINE limbs3 multiply(const limbs3 &a, const limbs3 &b) {
    const __m512i z = _mm512_setzero_si512();
    return multiply(a, multiplier_of(b), {z, z, z});
}

// Limbs of four blocks from each of two 64-byte vectors, lanes in the order
// {0, 4, 1, 5, 2, 6, 3, 7}, with the 2^128 bit (2^40 in limb 2) from hibit:
// m0 = lo & (2^44 - 1), m1 = (lo >> 44 | hi << 20) & (2^44 - 1), m2 = hi >> 24 | hibit.
POLY1305_IFMA_INLINE limbs3 split_blocks(__m512i a, __m512i b, __m512i hibit) {
    const __m512i lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
    const __m512i m44 = set1(ifma_mask44);
    // 0xa8: (x | y) & z.
    return {
        _mm512_and_si512(lo, m44),
        _mm512_ternarylogic_epi64(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20), m44, 0xa8),
        _mm512_or_si512(_mm512_srli_epi64(hi, 24), hibit)};
}
POLY1305_IFMA_INLINE limbs3 load_blocks(const uint8_t *m, __m512i hibit) {
    return split_blocks(_mm512_loadu_si512(m), _mm512_loadu_si512(m + 64), hibit);
}
POLY1305_IFMA_INLINE limbs3 load_blocks(const uint8_t *m) {
    return load_blocks(m, set1(uint64_t(1) << 40));
}

// Lane k of v in every lane.
POLY1305_IFMA_INLINE __m512i broadcast_lane(__m512i v, int k) {
    return _mm512_permutexvar_epi64(set1(uint64_t(k)), v);
}
POLY1305_IFMA_INLINE limbs3 broadcast_lane(const limbs3 &v, int k) {
    return {broadcast_lane(v.l0, k), broadcast_lane(v.l1, k), broadcast_lane(v.l2, k)};
}

// Each limb's lanes permuted: lane j takes lane order[j].
POLY1305_IFMA_INLINE limbs3 permute_lanes(const limbs3 &v, __m512i order) {
    return {_mm512_permutexvar_epi64(order, v.l0), _mm512_permutexvar_epi64(order, v.l1),
            _mm512_permutexvar_epi64(order, v.l2)};
}

// Natural order (lane k holds r^(k + 1) or r^(k + 9)) to the unpacked
// blocks' order: lane j takes power 8 - pi(j) of its set, lane 7 - pi(j).
POLY1305_IFMA_INLINE limbs3 to_lane_order(const limbs3 &v) {
    return permute_lanes(v, _mm512_setr_epi64(7, 3, 6, 2, 5, 1, 4, 0));
}

// r..r^8 in lanes 0..7 from r..r^4 given limb by limb (powers[i][k] is limb
// i of r^(k + 1)): (r, .., r^4, r, .., r^4) * (1, 1, 1, 1, r^4, .., r^4), one
// vector multiply.
POLY1305_IFMA_INLINE __m512i powers_twice(const uint64_t limb[4]) {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(limb)));
}
POLY1305_IFMA_INLINE __m512i one_then_r4(const uint64_t limb[4], uint64_t one) {
    return _mm512_mask_set1_epi64(set1(one), 0xf0, int64_t(limb[3]));
}
POLY1305_IFMA_INLINE limbs3 powers_1_to_8(const uint64_t powers[3][4]) {
    return multiply(
        {powers_twice(powers[0]), powers_twice(powers[1]), powers_twice(powers[2])},
        {one_then_r4(powers[0], 1), one_then_r4(powers[1], 0), one_then_r4(powers[2], 0)});
}

// The sum of the eight lanes.
POLY1305_IFMA_INLINE uint64_t lanes_sum(__m512i v) {
    const __m256i half =
        _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i quarter =
        _mm_add_epi64(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    return uint64_t(
        _mm_cvtsi128_si64(_mm_add_epi64(quarter, _mm_unpackhi_epi64(quarter, quarter))));
}

// Radix 2^64 (below 2^131) to 44-bit limbs: l0, l1 < 2^44, l2 < 2^43.
inline void limbs44_of(const uint64_t h[3], uint64_t l[3]) {
    l[0] = h[0] & ifma_mask44;
    l[1] = (h[0] >> 44 | h[1] << 20) & ifma_mask44;
    l[2] = h[1] >> 24 | h[2] << 40;
}

// Limbs below 2^61 each (the lanes' sums, carried or not) back to radix 2^64
// with bits 130 and up folded in: h < 2^130 + 2^23, h[2] <= 4.
inline void radix64_of(const uint64_t l[3], uint64_t h[3]) {
    using u128 = ifma_u128;
    // l0 + 2^44 l1 + 2^88 l2 < 2^150. Sums, not ORs: l1 << 44 overlaps l0
    // and l2 << 24 the carry out of the low word.
    u128 t = u128(l[0]) + (u128(l[1]) << 44);
    const uint64_t h0 = uint64_t(t);
    t = (t >> 64) + (u128(l[2]) << 24);
    const uint64_t h1 = uint64_t(t), top = uint64_t(t >> 64); // top < 2^22
    // Bits 130 and up, times 5, back into the bottom: 5 (top >> 2) < 2^23, so
    // h0's sum carries at most 1, and h2 = (top & 3) plus that carry is at
    // most 4.
    t = u128(h0) + 5 * (top >> 2);
    h[0] = uint64_t(t);
    t = u128(h1) + uint64_t(t >> 64);
    h[1] = uint64_t(t);
    h[2] = (top & 3) + uint64_t(t >> 64);
}

} // namespace

#endif
