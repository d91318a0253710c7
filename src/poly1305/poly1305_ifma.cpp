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
// The steps and their limb bounds are in poly1305_ifma_steps.h. Runs with
// a piece of 32 groups or more take them four at a time, h * r^64 + g0 * r^48 +
// g1 * r^32 + g2 * r^16 + g3 with one carry for the four products, which
// needs a quarter of the carries and no chain of four multiplies.
#include "poly1305_ifma.h"

#if POLY1305_IFMA

#include <cstring>

#include "common/secure_wipe.h"
#include "poly1305_ifma_steps.h"

namespace {

// A step's power held as its limbs and 20 times limbs 1 and 2, broadcast to
// every lane.
POLY1305_IFMA_INLINE multiplier broadcast_step(const uint64_t l[5]) {
    return {{set1(l[0]), set1(l[1]), set1(l[2])}, set1(l[3]), set1(l[4])};
}
POLY1305_IFMA_INLINE uint64_t lane7(__m512i v) {
    return uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(broadcast_lane(v, 7))));
}
// Lane 7 of v as a step's power.
POLY1305_IFMA_INLINE void store_step(uint64_t l[5], const limbs3 &v) {
    const multiplier m = multiplier_of(v);
    l[0] = lane7(m.b.l0), l[1] = lane7(m.b.l1), l[2] = lane7(m.b.l2);
    l[3] = lane7(m.s1), l[4] = lane7(m.s2);
}

} // namespace

POLY1305_IFMA_TARGET void poly1305_ifma_begin(poly1305_lanes *lanes, const uint64_t powers[3][4],
                                              const uint64_t h[3]) {
    // r..r^8 from two copies of r..r^4, then r^9..r^16 as that times r^8: two
    // vector multiplies.
    const limbs3 r1to8 = powers_1_to_8(powers);
    const limbs3 r9to16 = multiply(r1to8, broadcast_lane(r1to8, 7));
    store3(lanes->powers[0], to_lane_order(r9to16));
    store3(lanes->powers[1], to_lane_order(r1to8));
    store_step(lanes->steps[0], r9to16);
    const __m512i zero = _mm512_setzero_si512();
    // The incoming accumulator in lane 0 of set A (mask 1), block 0's lane.
    store3(lanes->h[0], {_mm512_mask_set1_epi64(zero, 1, int64_t(h[0])),
                         _mm512_mask_set1_epi64(zero, 1, int64_t(h[1])),
                         _mm512_mask_set1_epi64(zero, 1, int64_t(h[2]))});
    store3(lanes->h[1], {zero, zero, zero});
    lanes->started = 0;
    lanes->long_steps = 0;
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

// Runs take groups four at a time once a piece of this many groups (8 KiB)
// has come: below, the chain of r^32, r^48 and r^64, which opening waits for,
// costs about what the rounds of four save (docs/performance.md).
constexpr size_t four_groups_from = 32;

// r^32 = (r^16)^2, r^48 = r^32 r^16 and r^64 = (r^32)^2, the first time a
// run has a piece of four_groups_from groups: a shorter run never pays for
// them.
POLY1305_IFMA_INLINE void make_long_steps(poly1305_lanes *lanes) {
    const limbs3 r16 = broadcast_step(lanes->steps[0]).b;
    const limbs3 r32 = multiply(r16, r16);
    store_step(lanes->steps[1], r32);
    store_step(lanes->steps[2], multiply(r32, r16));
    store_step(lanes->steps[3], multiply(r32, r32));
    lanes->long_steps = 1;
}

// One set's lanes after four groups: h * r^64 + g0 * r^48 + g1 * r^32 +
// g2 * r^16 + g3, the set's eight blocks of each group at m, m + 256, m + 512
// and m + 768; the four products summed by column, folded and carried once.
// h's product comes last, so that of each round's chain of twelve
// multiplies only the last three wait for the round before.
POLY1305_IFMA_INLINE limbs3 four_groups(const limbs3 &h, const uint64_t (*steps)[5],
                                        const uint8_t *m, uint8_t *copy) {
    columns c = columns_from(load_blocks_copying(m + 768, copy_at(copy, 768)));
    accumulate(c, load_blocks_copying(m, copy), broadcast_step(steps[2]));
    accumulate(c, load_blocks_copying(m + 256, copy_at(copy, 256)), broadcast_step(steps[1]));
    accumulate(c, load_blocks_copying(m + 512, copy_at(copy, 512)), broadcast_step(steps[0]));
    accumulate(c, h, broadcast_step(steps[3]));
    return carry(fold_four(c));
}

// The first round of a run: g0 + h, already in a, times r^48, plus
// g1 * r^32 + g2 * r^16 + g3, the groups at m + 256, m + 512 and m + 768.
POLY1305_IFMA_INLINE limbs3 first_four_groups(const limbs3 &a, const uint64_t (*steps)[5],
                                              const uint8_t *m, uint8_t *copy) {
    columns c = columns_from(load_blocks_copying(m + 768, copy_at(copy, 768)));
    accumulate(c, load_blocks_copying(m + 256, copy_at(copy, 256)), broadcast_step(steps[1]));
    accumulate(c, load_blocks_copying(m + 512, copy_at(copy, 512)), broadcast_step(steps[0]));
    accumulate(c, a, broadcast_step(steps[2]));
    return carry(fold_four(c));
}

// `rounds` rounds of four groups for one set. One set at a time, and the
// powers read from the lanes at each use: the accumulators and the blocks
// alone hold registers, where two sets or powers held through the loop
// would be spilled to the stack.
POLY1305_IFMA_INLINE limbs3 four_group_rounds(limbs3 h, const uint64_t (*steps)[5],
                                              const uint8_t *m, uint8_t *copy, size_t rounds) {
    for (size_t i = 0; i < rounds; ++i, m += 1024, copy = copy_at(copy, 1024)) {
        __asm__("" : "+r"(steps)); // the compiler cannot follow it: loaded anew
        h = four_groups(h, steps, m, copy);
    }
    return h;
}

POLY1305_IFMA_INLINE void absorb_groups(poly1305_lanes *lanes, const uint8_t *msg, uint8_t *copy,
                                        size_t groups) {
    limbs3 a = load3(lanes->h[0]), b = load3(lanes->h[1]);
    if (groups >= four_groups_from && !lanes->long_steps) make_long_steps(lanes);
    const bool by_four = lanes->long_steps != 0;
    if (!lanes->started) {
        // The first group, loaded without a multiply: a holds the incoming
        // accumulator in lane 0, b nothing. With four groups or more the
        // first round is that times r^48 plus the next three as usual.
        a = add(a, load_blocks_copying(msg, copy));
        b = add(b, load_blocks_copying(msg + 128, copy_at(copy, 128)));
        if (by_four && groups >= 4) {
            a = first_four_groups(a, lanes->steps, msg, copy);
            b = first_four_groups(b, lanes->steps, msg + 128, copy_at(copy, 128));
            msg += 1024, copy = copy_at(copy, 1024), groups -= 4;
        } else {
            msg += 256, copy = copy_at(copy, 256), --groups;
        }
        lanes->started = 1;
    }
    if (by_four && groups >= 4) {
        const size_t rounds = groups / 4;
        a = four_group_rounds(a, lanes->steps, msg, copy, rounds);
        b = four_group_rounds(b, lanes->steps, msg + 128, copy_at(copy, 128), rounds);
        msg += 1024 * rounds, copy = copy_at(copy, 1024 * rounds), groups %= 4;
    }
    const multiplier r16 = broadcast_step(lanes->steps[0]);
    for (; groups != 0; --groups, msg += 256, copy = copy_at(copy, 256)) {
        a = multiply(a, r16, load_blocks_copying(msg, copy));
        b = multiply(b, r16, load_blocks_copying(msg + 128, copy_at(copy, 128)));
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
    // appears (see copy_short in common/copy_bytes.h).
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
    const multiplier step =
        multiplier_of({set1(lanes->powers[set][0][lane]), set1(lanes->powers[set][1][lane]),
                       set1(lanes->powers[set][2][lane])});
    store3(lanes->h[0], multiply(load3(lanes->h[0]), step, m_a));
    store3(lanes->h[1], multiply(load3(lanes->h[1]), step, m_b));
    secure_wipe(group, sizeof group); // last: no barrier between the loads and their use
}

POLY1305_IFMA_TARGET void poly1305_ifma_end(poly1305_lanes *lanes, uint64_t sums[3]) {
    const limbs3 a = multiply(load3(lanes->h[0]), load3(lanes->powers[0]));
    const limbs3 b = multiply(load3(lanes->h[1]), load3(lanes->powers[1]));
    // Sixteen lanes' limbs: l0 < 2^48, l1 <= 2^48, l2 <= 2^46 + 2^16.
    const limbs3 sum = add(a, b);
    sums[0] = lanes_sum(sum.l0), sums[1] = lanes_sum(sum.l1), sums[2] = lanes_sum(sum.l2);
}

POLY1305_IFMA_TARGET void poly1305_ifma_wipe(poly1305_lanes *lanes) {
    // Vector stores: a memset of this size is a string store, slower to start.
    uint8_t *const p = reinterpret_cast<uint8_t *>(lanes);
    const __m512i zero = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 64 <= sizeof *lanes; i += 64) _mm512_storeu_si512(p + i, zero);
    for (; i < sizeof *lanes; ++i) p[i] = 0;
    __asm__ __volatile__("" : : "r"(lanes) : "memory");
}

void poly1305_limbs44_from_radix64(const uint64_t h[3], uint64_t l[3]) { limbs44_of(h, l); }

void poly1305_limbs44_to_radix64(const uint64_t l[3], uint64_t h[3]) { radix64_of(l, h); }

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

POLY1305_IFMA_TARGET void poly1305_ifma_columns_lanes(const uint64_t a[3][8],
                                                      const uint64_t b[3][8], uint64_t out[3][8]) {
    const __m512i z = _mm512_setzero_si512();
    columns c = columns_from({z, z, z});
    accumulate(c, load3(a), multiplier_of(load3(b)));
    store3(out, fold_one(c));
}

POLY1305_IFMA_TARGET void poly1305_ifma_four_products_lanes(const uint64_t a[4][3][8],
                                                            const uint64_t b[4][3][8],
                                                            const uint64_t m[3][8],
                                                            uint64_t sums[3][8],
                                                            uint64_t carried[3][8]) {
    columns c = columns_from(load3(m));
    for (int i = 0; i < 4; ++i) accumulate(c, load3(a[i]), multiplier_of(load3(b[i])));
    const limbs3 folded = fold_four(c);
    store3(sums, folded);
    store3(carried, carry(folded));
}

#endif
