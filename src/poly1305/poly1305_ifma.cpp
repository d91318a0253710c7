// Poly1305 over sixteen blocks at once with AVX-512 IFMA: three limbs of 44,
// 44 and 42 bits, one per 64-bit lane, multiplied by vpmadd52luq/vpmadd52huq
// (the low and high 52 bits of a 52 x 52-bit product, added to a lane).
//
// Sixteen lanes in two register sets, A and B; lane j of A takes blocks
// pi(j), pi(j) + 16, ..., lane j of B blocks 8 + pi(j), ..., where pi is the
// order that unpacking four 16-byte blocks per register leaves them in:
// {0, 4, 1, 5, 2, 6, 3, 7}. Each lane steps as h = h * r^16 + m, with the
// incoming accumulator added to block 0; at the end block i of the last
// sixteen is multiplied by r^(16 - i), and the lanes' sum is the
// block-at-a-time result (RFC 8439, section 2.5). The final powers are
// permuted into that lane order once; the data never is.
//
// Limb bounds, from which every step below is checked (tests/
// test_poly1305_ifma.cpp builds limbs at these bounds):
//   accumulator lanes after a carry:  l0 < 2^44, l1 <= 2^44, l2 <= 2^42 + 2^10
//   message limbs:                    m0, m1 < 2^44, m2 < 2^41 (2^128 bit set)
//   multiplicand (accumulator + m):   each limb < 2^46
//   multiplier (r^k after a carry):   b0 < 2^44, b1 <= 2^44, b2 < 2^43
// IFMA reads only the low 52 bits of its inputs, so every input must stay
// below 2^52: the carries below are never skipped.
#include "poly1305_ifma.h"

#if POLY1305_IFMA

#include <cstring>

#include "common/avx512_intrinsics.h"
#include "common/secure_wipe.h"

#if CHACHA20_AVX512_PORTABLE
#define POLY1305_IFMA_TARGET
#define POLY1305_IFMA_INLINE __attribute__((always_inline)) inline
#else
#define POLY1305_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512dq,avx512ifma")))
#define POLY1305_IFMA_INLINE                                                                       \
    __attribute__((target("avx512f,avx512vl,avx512dq,avx512ifma"), always_inline)) inline
#endif

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t mask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t mask42 = (uint64_t(1) << 42) - 1;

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
        x[0][i] += uint64_t((u128(x[1][i] & mask52) * (x[2][i] & mask52)) >> shift) & mask52;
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

// Column sums c0, c1, c2 < 2^54 to limbs congruent mod p,
// l0 < 2^44, l1 <= 2^44, l2 <= 2^42 + 2^10. Two chains side by side:
// 0 -> 1 with 2 -> 0 (bits 130 and up, times 5), then 1 -> 2 with 0 -> 1.
POLY1305_IFMA_INLINE limbs3 carry(limbs3 c) {
    const __m512i m44 = set1(mask44);
    const __m512i k0 = _mm512_srli_epi64(c.l0, 44), k2 = _mm512_srli_epi64(c.l2, 42);
    c.l0 = _mm512_and_si512(c.l0, m44), c.l2 = _mm512_and_si512(c.l2, set1(mask42));
    // k0 < 2^10, k2 < 2^12 (5 k2 exact from IFMA): l0 < 2^44 + 2^15,
    // l1 < 2^54 + 2^10, l2 < 2^42.
    c.l1 = add(c.l1, k0), c.l0 = madd52lo(c.l0, k2, set1(5));
    const __m512i k1 = _mm512_srli_epi64(c.l1, 44), k0b = _mm512_srli_epi64(c.l0, 44);
    c.l1 = _mm512_and_si512(c.l1, m44), c.l0 = _mm512_and_si512(c.l0, m44);
    // k1 <= 2^10, k0b <= 1: l0 < 2^44, l1 <= 2^44 (a carry may land on
    // exactly 2^44, which the next product reads whole), l2 <= 2^42 + 2^10.
    c.l2 = add(c.l2, k1), c.l1 = add(c.l1, k0b);
    return c;
}

// 20 * b for a limb below 2^47: exact, since it stays below 2^52.
POLY1305_IFMA_INLINE __m512i times20(__m512i b) {
    return madd52lo(_mm512_setzero_si512(), b, set1(20));
}

// a * b + m mod p, carried. s1 = 20 b1 < 2^48.4 and s2 = 20 b2 < 2^47.4
// (2^132 = 20 mod p). With a's limbs below 2^46, the products of column 0
// are below 2^90, 2^93.4 and 2^94.4, so their high halves sum to
// hi0 < 6.5 * 2^40 < 2^43; likewise hi1 < 3.5 * 2^39 < 2^41 and, with no
// s in column 2, hi2 < 3 * 2^38. m's limbs (a block's, or zero) start the
// low columns: m0, m1 < 2^44, m2 < 2^41.
POLY1305_IFMA_INLINE limbs3 multiply(const limbs3 &a, const limbs3 &b, __m512i s1, __m512i s2,
                                     const limbs3 &m) {
    const __m512i z = _mm512_setzero_si512();
    const __m512i lo0 = madd52lo(madd52lo(madd52lo(m.l0, a.l0, b.l0), a.l1, s2), a.l2, s1);
    const __m512i hi0 = madd52hi(madd52hi(madd52hi(z, a.l0, b.l0), a.l1, s2), a.l2, s1);
    const __m512i lo1 = madd52lo(madd52lo(madd52lo(m.l1, a.l0, b.l1), a.l1, b.l0), a.l2, s2);
    const __m512i hi1 = madd52hi(madd52hi(madd52hi(z, a.l0, b.l1), a.l1, b.l0), a.l2, s2);
    const __m512i lo2 = madd52lo(madd52lo(madd52lo(m.l2, a.l0, b.l2), a.l1, b.l1), a.l2, b.l0);
    const __m512i hi2 = madd52hi(madd52hi(madd52hi(z, a.l0, b.l2), a.l1, b.l1), a.l2, b.l0);
    // Column k's high halves weigh 2^(44k + 52) = 2^(44(k + 1) + 8); column
    // 2's weigh 2^140 = 5 * 2^10 mod p, a product that IFMA gives exactly
    // (5 * 2^10 * hi2 < 15 * 2^48 < 2^52). lo_k < 3 * 2^52 + m_k, so
    // c0 < 3 * 2^52 + 15 * 2^48 + 2^44, c1 < 3 * 2^52 + 2^51 + 2^44 and
    // c2 < 3 * 2^52 + 2^49 + 2^41: all below 2^54.
    const __m512i c0 = madd52lo(lo0, hi2, set1(5 << 10));
    const __m512i c1 = add(lo1, _mm512_slli_epi64(hi0, 8));
    const __m512i c2 = add(lo2, _mm512_slli_epi64(hi1, 8));
    return carry({c0, c1, c2});
}

POLY1305_IFMA_INLINE limbs3 multiply(const limbs3 &a, const limbs3 &b) {
    const __m512i z = _mm512_setzero_si512();
    return multiply(a, b, times20(b.l1), times20(b.l2), {z, z, z});
}

// Limbs of four blocks from each of two 64-byte vectors, lanes in the order
// {0, 4, 1, 5, 2, 6, 3, 7}, with the 2^128 bit (2^40 in limb 2) from hibit:
// m0 = lo & (2^44 - 1), m1 = (lo >> 44 | hi << 20) & (2^44 - 1), m2 = hi >> 24 | hibit.
POLY1305_IFMA_INLINE limbs3 split_blocks(__m512i a, __m512i b, __m512i hibit) {
    const __m512i lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
    const __m512i m44 = set1(mask44);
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

// Natural order (lane k holds r^(k + 1) or r^(k + 9)) to the unpacked
// blocks' order: lane j takes power 8 - pi(j) of its set, lane 7 - pi(j).
POLY1305_IFMA_INLINE limbs3 to_lane_order(const limbs3 &v) {
    const __m512i order = _mm512_setr_epi64(7, 3, 6, 2, 5, 1, 4, 0);
    return {_mm512_permutexvar_epi64(order, v.l0), _mm512_permutexvar_epi64(order, v.l1),
            _mm512_permutexvar_epi64(order, v.l2)};
}

// A limb of r..r^4 in lanes 0..3 and again in 4..7.
POLY1305_IFMA_INLINE __m512i powers_twice(const uint64_t limb[4]) {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(limb)));
}

// `one` (the limb of 1) in lanes 0..3, the limb of r^4 in 4..7.
POLY1305_IFMA_INLINE __m512i one_then_r4(const uint64_t limb[4], uint64_t one) {
    return _mm512_mask_set1_epi64(set1(one), 0xf0, int64_t(limb[3]));
}

} // namespace

POLY1305_IFMA_TARGET void poly1305_ifma_begin(poly1305_lanes *lanes, const uint64_t powers[3][4],
                                              const uint64_t h[3]) {
    // r..r^8 as (r, .., r^4, r, .., r^4) * (1, 1, 1, 1, r^4, .., r^4), then
    // r^9..r^16 as that times r^8: two vector multiplies.
    const limbs3 r1to8 =
        multiply({powers_twice(powers[0]), powers_twice(powers[1]), powers_twice(powers[2])},
                 {one_then_r4(powers[0], 1), one_then_r4(powers[1], 0), one_then_r4(powers[2], 0)});
    const limbs3 r9to16 = multiply(r1to8, broadcast_lane(r1to8, 7));
    store3(lanes->powers[0], to_lane_order(r9to16));
    store3(lanes->powers[1], to_lane_order(r1to8));
    const limbs3 step = broadcast_lane(r9to16, 7);
    store3(lanes->step, step);
    const __m512i zero = _mm512_setzero_si512();
    // The incoming accumulator in lane 0 of set A (mask 1), block 0's lane.
    store3(lanes->h[0], {_mm512_mask_set1_epi64(zero, 1, int64_t(h[0])),
                         _mm512_mask_set1_epi64(zero, 1, int64_t(h[1])),
                         _mm512_mask_set1_epi64(zero, 1, int64_t(h[2]))});
    store3(lanes->h[1], {zero, zero, zero});
    lanes->started = 0;
}

namespace {

// Eight blocks' limbs from the 128 bytes at m, each 64-byte load also stored
// to copy (when it is not null): the bytes absorbed are the bytes copied.
POLY1305_IFMA_INLINE limbs3 load_blocks_copying(const uint8_t *m, uint8_t *copy) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    if (copy != nullptr) _mm512_storeu_si512(copy, a), _mm512_storeu_si512(copy + 64, b);
    return split_blocks(a, b, set1(uint64_t(1) << 40));
}

// The copy pointer advanced with msg, or left null.
inline uint8_t *copy_at(uint8_t *copy, size_t at) { return copy == nullptr ? nullptr : copy + at; }

POLY1305_IFMA_INLINE void absorb_groups(poly1305_lanes *lanes, const uint8_t *msg, uint8_t *copy,
                                        size_t groups) {
    limbs3 a = load3(lanes->h[0]), b = load3(lanes->h[1]);
    if (!lanes->started) {
        // The first group, loaded without a multiply: a holds the incoming
        // accumulator in lane 0, b nothing.
        a = add(a, load_blocks_copying(msg, copy));
        b = add(b, load_blocks_copying(msg + 128, copy_at(copy, 128)));
        msg += 256, copy = copy_at(copy, 256), --groups;
        lanes->started = 1;
    }
    const limbs3 r16 = load3(lanes->step);
    const __m512i s1 = times20(r16.l1), s2 = times20(r16.l2);
    for (; groups != 0; --groups, msg += 256, copy = copy_at(copy, 256)) {
        a = multiply(a, r16, s1, s2, load_blocks_copying(msg, copy));
        b = multiply(b, r16, s1, s2, load_blocks_copying(msg + 128, copy_at(copy, 128)));
    }
    store3(lanes->h[0], a), store3(lanes->h[1], b);
}

} // namespace

POLY1305_IFMA_TARGET void poly1305_ifma_blocks(poly1305_lanes *lanes, const uint8_t *msg,
                                               size_t groups) {
    absorb_groups(lanes, msg, nullptr, groups);
}

POLY1305_IFMA_TARGET void poly1305_ifma_blocks_copy(poly1305_lanes *lanes, const uint8_t *msg,
                                                    uint8_t *copy, size_t groups) {
    absorb_groups(lanes, msg, copy, groups);
}

POLY1305_IFMA_TARGET void poly1305_ifma_tail(poly1305_lanes *lanes, const uint8_t *msg,
                                             size_t blocks) {
    // The blocks at the end of a group of sixteen, at positions 16 - blocks
    // to 15, with zero blocks (no 2^128 bit) before them: block j then meets
    // r^(blocks - j) at the end. The lanes so far step by r^blocks instead of
    // r^16. Only the length, which is public, picks lanes and powers.
    uint8_t group[256] = {};
    const size_t skip = 16 - blocks;
    // Fixed-size copies, kept apart so that no memcpy call of unknown length
    // appears (see copy_short in poly1305.cpp).
    for (size_t i = 0; i < blocks; ++i) {
        std::memcpy(group + 16 * (skip + i), msg + 16 * i, 16);
        __asm__ __volatile__("");
    }
    const __m512i order = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7), first = set1(skip);
    const __m512i hibit = set1(uint64_t(1) << 40);
    const limbs3 m_a =
        load_blocks(group, _mm512_maskz_mov_epi64(_mm512_cmpge_epu64_mask(order, first), hibit));
    const limbs3 m_b = load_blocks(
        group + 128,
        _mm512_maskz_mov_epi64(_mm512_cmpge_epu64_mask(add(order, set1(8)), first), hibit));
    // r^k sits in set B's lane of block 8 - k (k <= 8) or set A's of block
    // 16 - k; block i is in lane 2 (i % 4) + i / 4 of its set.
    const size_t k = blocks, set = k <= 8 ? 1 : 0, block = (16 - k) % 8;
    const size_t lane = 2 * (block % 4) + block / 4;
    const limbs3 step = {set1(lanes->powers[set][0][lane]), set1(lanes->powers[set][1][lane]),
                         set1(lanes->powers[set][2][lane])};
    const __m512i s1 = times20(step.l1), s2 = times20(step.l2);
    store3(lanes->h[0], multiply(load3(lanes->h[0]), step, s1, s2, m_a));
    store3(lanes->h[1], multiply(load3(lanes->h[1]), step, s1, s2, m_b));
    secure_wipe(group, sizeof group); // last: no barrier between the loads and their use
}

POLY1305_IFMA_TARGET void poly1305_ifma_end(poly1305_lanes *lanes, uint64_t sums[3]) {
    const limbs3 a = multiply(load3(lanes->h[0]), load3(lanes->powers[0]));
    const limbs3 b = multiply(load3(lanes->h[1]), load3(lanes->powers[1]));
    // Sixteen lanes' limbs: l0 < 2^48, l1 <= 2^48, l2 <= 2^46 + 2^14.
    store3(lanes->h[0], add(a, b));
    for (int i = 0; i < 3; ++i) {
        uint64_t sum = 0;
        for (int j = 0; j < 8; ++j) sum += lanes->h[0][i][j];
        sums[i] = sum;
    }
}

void poly1305_limbs44_from_radix64(const uint64_t h[3], uint64_t l[3]) {
    // h < 2^131: l2 < 2^43.
    l[0] = h[0] & mask44;
    l[1] = (h[0] >> 44 | h[1] << 20) & mask44;
    l[2] = h[1] >> 24 | h[2] << 40;
}

void poly1305_limbs44_to_radix64(const uint64_t l[3], uint64_t h[3]) {
    // l0 + 2^44 l1 + 2^88 l2 < 2^135 with l0, l1 <= 2^48 and l2 < 2^47. Sums,
    // not ORs: l1 << 44 overlaps l0 and l2 << 24 the carry out of the low word.
    u128 t = u128(l[0]) + (u128(l[1]) << 44);
    const uint64_t h0 = uint64_t(t);
    t = (t >> 64) + (u128(l[2]) << 24);
    const uint64_t h1 = uint64_t(t), top = uint64_t(t >> 64); // top < 2^7
    // Bits 130 and up, times 5, back into the bottom: h < 2^130 + 5 * 2^5.
    t = u128(h0) + 5 * (top >> 2);
    h[0] = uint64_t(t);
    t = u128(h1) + uint64_t(t >> 64);
    h[1] = uint64_t(t);
    h[2] = (top & 3) + uint64_t(t >> 64);
}

POLY1305_IFMA_TARGET void poly1305_ifma_multiply_lanes(const uint64_t a[3][8],
                                                       const uint64_t b[3][8], uint64_t out[3][8]) {
    store3(out, multiply(load3(a), load3(b)));
}

POLY1305_IFMA_TARGET void poly1305_ifma_carry_lanes(uint64_t c[3][8]) {
    store3(c, carry(load3(c)));
}

POLY1305_IFMA_TARGET void poly1305_ifma_split_lanes(const uint8_t msg[128], uint64_t out[3][8]) {
    store3(out, load_blocks(msg));
}

#endif
