// Poly1305 over eight blocks at once with AVX2: two register sets of four
// 64-bit lanes, five 26-bit limbs a lane (products of two limbs by
// _mm256_mul_epu32). The instruction set is set on each function, not on the
// file, as the cipher kernels do.
//
// Lane j of the eight takes blocks j, j + 8, j + 16, ...; with the
// accumulator added to block 0, each lane steps as h_j = h_j * r^8 + m, and
// at the end
//
//   h = h_0 * r^8 + h_1 * r^7 + ... + h_7 * r
//     = sum over j < 4 of (h_j * r^4 + h_{j+4}) * r^(4 - j)
//
// which is the block-at-a-time result, (((h + m_0) r + m_1) r + ...) r.
#include "poly1305_avx2.h"

#if POLY1305_AVX2

#include <immintrin.h>

#define POLY1305_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

// Five limbs, named rather than indexed so that they stay in registers.
struct limbs5 {
    __m256i l0, l1, l2, l3, l4;
};

POLY1305_AVX2_INLINE __m256i mask26() { return _mm256_set1_epi64x((1 << 26) - 1); }
POLY1305_AVX2_INLINE __m256i mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
POLY1305_AVX2_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }
POLY1305_AVX2_INLINE __m256i low26(__m256i a) { return _mm256_and_si256(a, mask26()); }
POLY1305_AVX2_INLINE __m256i high(__m256i a) { return _mm256_srli_epi64(a, 26); }

POLY1305_AVX2_INLINE __m256i times5(__m256i v) { return add(v, _mm256_slli_epi64(v, 2)); }

POLY1305_AVX2_INLINE limbs5 add(const limbs5 &a, const limbs5 &b) {
    return {add(a.l0, b.l0), add(a.l1, b.l1), add(a.l2, b.l2), add(a.l3, b.l3), add(a.l4, b.l4)};
}

// The limbs of four blocks, block j in lane j, with the 2^128 bit set: limbs
// 0 to 3 below 2^26, limb 4 below 2^25. Each 32-byte load is also stored to
// copy (when it is not null): the bytes absorbed are the bytes copied.
POLY1305_AVX2_INLINE limbs5 load_blocks_copying(const uint8_t *m, uint8_t *copy) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m));      // 0 1
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 32)); // 2 3
    if (copy != nullptr) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(copy + 32), b);
    }
    // unpack gives the lanes in the order 0 2 1 3; the permutation restores 0 1 2 3.
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
    return {low26(lo), low26(high(lo)),
            low26(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12))),
            low26(_mm256_srli_epi64(hi, 14)),
            _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24))};
}

// The copy pointer advanced with msg, or left null.
inline uint8_t *copy_at(uint8_t *copy, size_t at) { return copy == nullptr ? nullptr : copy + at; }

// h * r mod p, partly reduced. In: h's limbs below 2^28 (a product's limbs
// plus a block's, below 2^26 + 2^12 and 2^26), r's below 2^27 (the scalar
// powers, below 5 * 2^128, have limb 4 below 5 * 2^24) and s = 5 r below
// 2^30. Each of a column's five products is below 2^58 and the column below
// 2^61. Out: limbs 0, 2 and 3 below 2^26, limb 1 below 2^26 + 2^12 and limb 4
// below 2^26 + 2^10.
POLY1305_AVX2_INLINE limbs5 multiply(const limbs5 &h, const limbs5 &r, const limbs5 &s) {
    __m256i d0 = add(add(mul(h.l0, r.l0), mul(h.l1, s.l4)),
                     add(add(mul(h.l2, s.l3), mul(h.l3, s.l2)), mul(h.l4, s.l1)));
    __m256i d1 = add(add(mul(h.l0, r.l1), mul(h.l1, r.l0)),
                     add(add(mul(h.l2, s.l4), mul(h.l3, s.l3)), mul(h.l4, s.l2)));
    __m256i d2 = add(add(mul(h.l0, r.l2), mul(h.l1, r.l1)),
                     add(add(mul(h.l2, r.l0), mul(h.l3, s.l4)), mul(h.l4, s.l3)));
    __m256i d3 = add(add(mul(h.l0, r.l3), mul(h.l1, r.l2)),
                     add(add(mul(h.l2, r.l1), mul(h.l3, r.l0)), mul(h.l4, s.l4)));
    __m256i d4 = add(add(mul(h.l0, r.l4), mul(h.l1, r.l3)),
                     add(add(mul(h.l2, r.l2), mul(h.l3, r.l1)), mul(h.l4, r.l0)));
    // Two carry chains side by side: 0 -> 1 -> 2 -> 3 -> 4 and 3 -> 4 -> 0 -> 1.
    // c0, c3 < 2^35; d0, d3 < 2^26; d1, d4 < 2^61 + 2^35.
    __m256i c0 = high(d0), c3 = high(d3);
    d0 = low26(d0), d3 = low26(d3);
    d1 = add(d1, c0), d4 = add(d4, c3);
    // c1, c4 < 2^35.1; d1, d4 < 2^26; d2 < 2^61 + 2^35.1; d0 < 2^26 + 5 *
    // 2^35.1 < 2^37.5.
    const __m256i c1 = high(d1), c4 = high(d4);
    d1 = low26(d1), d4 = low26(d4);
    d2 = add(d2, c1), d0 = add(d0, times5(c4));
    // c2 < 2^35.1, c0 < 2^11.5; d0, d2 < 2^26; d3 < 2^26 + 2^35.1; d1 <
    // 2^26 + 2^11.5.
    const __m256i c2 = high(d2);
    c0 = high(d0);
    d2 = low26(d2), d0 = low26(d0);
    d3 = add(d3, c2), d1 = add(d1, c0);
    // c3 < 2^9.2; d3 < 2^26; d4 < 2^26 + 2^9.2.
    c3 = high(d3);
    d3 = low26(d3);
    d4 = add(d4, c3);
    return {d0, d1, d2, d3, d4};
}

// 5 * r, limb by limb.
POLY1305_AVX2_INLINE limbs5 times5(const limbs5 &r) {
    return {times5(r.l0), times5(r.l1), times5(r.l2), times5(r.l3), times5(r.l4)};
}

// Limb i of r^(4 - j) in lane j, or of r^4 in every lane.
POLY1305_AVX2_INLINE __m256i power_limb(const uint32_t powers[4][5], int i, bool per_lane) {
    return per_lane ? _mm256_setr_epi64x(powers[3][i], powers[2][i], powers[1][i], powers[0][i])
                    : _mm256_set1_epi64x(powers[3][i]);
}

POLY1305_AVX2_INLINE limbs5 power(const uint32_t powers[4][5], bool per_lane) {
    return {power_limb(powers, 0, per_lane), power_limb(powers, 1, per_lane),
            power_limb(powers, 2, per_lane), power_limb(powers, 3, per_lane),
            power_limb(powers, 4, per_lane)};
}

// The sum of a register's four lanes.
POLY1305_AVX2_INLINE uint64_t lanes_sum(__m256i v) {
    const __m128i two = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint64_t(_mm_cvtsi128_si64(_mm_add_epi64(two, _mm_unpackhi_epi64(two, two))));
}

POLY1305_AVX2_INLINE void absorb_pairs(uint64_t h[5], const uint32_t powers[4][5],
                                       const uint8_t *msg, uint8_t *copy, size_t pairs) {
    // r^8 = r^4 * r^4, whose limbs the multiplication leaves within bounds.
    const limbs5 r4 = power(powers, false), s4 = times5(r4);
    const limbs5 r8 = multiply(r4, r4, s4), s8 = times5(r8);
    const limbs5 h0 = {
        _mm256_setr_epi64x(int64_t(h[0]), 0, 0, 0), _mm256_setr_epi64x(int64_t(h[1]), 0, 0, 0),
        _mm256_setr_epi64x(int64_t(h[2]), 0, 0, 0), _mm256_setr_epi64x(int64_t(h[3]), 0, 0, 0),
        _mm256_setr_epi64x(int64_t(h[4]), 0, 0, 0)};
    // Two sets of lanes, a for the first four blocks of every eight and b
    // for the last four, whose steps overlap in time.
    limbs5 a = add(load_blocks_copying(msg, copy), h0);
    limbs5 b = load_blocks_copying(msg + 64, copy_at(copy, 64));
    for (size_t p = 1; p < pairs; ++p) {
        a = add(multiply(a, r8, s8), load_blocks_copying(msg + 128 * p, copy_at(copy, 128 * p)));
        b = add(multiply(b, r8, s8),
                load_blocks_copying(msg + 128 * p + 64, copy_at(copy, 128 * p + 64)));
    }
    // a * r^4 + b, lane j then times r^(4 - j).
    const limbs5 rl = power(powers, true);
    a = multiply(add(multiply(a, r4, s4), b), rl, times5(rl));
    // The four lanes' sums: each limb below 4 (2^26 + 2^12) < 2^29.
    h[0] = lanes_sum(a.l0), h[1] = lanes_sum(a.l1), h[2] = lanes_sum(a.l2);
    h[3] = lanes_sum(a.l3), h[4] = lanes_sum(a.l4);
}

} // namespace

__attribute__((target("avx2"))) void poly1305_avx2(uint64_t h[5], const uint32_t powers[4][5],
                                                   const uint8_t *msg, size_t pairs) {
    absorb_pairs(h, powers, msg, nullptr, pairs);
}

__attribute__((target("avx2"))) void poly1305_avx2_copy(uint64_t h[5], const uint32_t powers[4][5],
                                                        const uint8_t *msg, uint8_t *copy,
                                                        size_t pairs) {
    absorb_pairs(h, powers, msg, copy, pairs);
}

#endif
