// Poly1305's carry steps with constructed limbs at their bounds, against the
// big-integer model: a carry that lands exactly on a limb boundary, limbs at
// their maximum, and accumulators at p, 2p and p plus a little before the
// final reduction. Random inputs almost never reach these.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "poly1305_avx2.h"
#include "poly1305_model.h"
#include "processor_features.h"

namespace {

constexpr uint64_t max26 = (uint64_t(1) << 26) - 1;
constexpr uint64_t max64 = ~uint64_t(0);

big value_of(uint64_t h0, uint64_t h1, uint64_t h2) {
    const uint64_t limbs[3] = {h0, h1, h2};
    return big_of_limbs(limbs, 3, 64);
}

big pow2(unsigned n) { return big_shl(big_of(1), n); }

// The radix 2^64 limbs of x < 2^192.
void split64(const big &x, uint64_t &h0, uint64_t &h1, uint64_t &h2) {
    h0 = uint64_t(x.w[1]) << 32 | x.w[0];
    h1 = uint64_t(x.w[3]) << 32 | x.w[2];
    h2 = uint64_t(x.w[5]) << 32 | x.w[4];
}

// The 26-bit limbs of the vector run's lane sums, each below 2^29, back to
// radix 2^64: the same value mod p, with h2 <= 4.
TEST(Poly1305Limbs, FromLimbs26) {
    const uint64_t max29 = (uint64_t(1) << 29) - 1;
    const uint64_t cases[][5] = {
        // After the fold of bit 130, limb 0 carries into limb 1 = 2^26 - 1,
        // which becomes exactly 2^26 over an odd limb 2.
        {max26, max26, 1, 0, max26 + 1},
        {max26 - 4, max26, 3, max26, max26 + 1},
        {max26 - 39, max26, max26, max26, 8 * (max26 + 1) + max26},
        // p, 2p, p + 3, 2^130 and 0.
        {max26 - 4, max26, max26, max26, max26},
        {max26 - 9, max26, max26, max26, 2 * max26 + 1},
        {max26 - 1, max26, max26, max26, max26},
        {0, 0, 0, 0, max26 + 1},
        {0, 0, 0, 0, 0},
        // A carry rippling from limb 0 to the top, and one from each limb.
        {max26 + 1, max26, max26, max26, max26},
        {max26 + 1, max26 + 1, max26 + 1, max26 + 1, max26 + 1},
        // Every limb at its bound, and four lanes' sums of limbs at 2^26.
        {max29, max29, max29, max29, max29},
        {4 * max26, 4 * (max26 + 2048), 4 * max26, 4 * max26, 4 * (max26 + 512)},
    };
    for (const auto &c : cases) {
        uint64_t l[5] = {c[0], c[1], c[2], c[3], c[4]};
        const big expected = big_mod_p(big_of_limbs(c, 5, 26));
        uint64_t h0 = 0, h1 = 0, h2 = 0;
        poly1305_from_limbs26(l, &h0, &h1, &h2);
        EXPECT_EQ(big_mod_p(value_of(h0, h1, h2)), expected)
            << "limbs " << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4];
        EXPECT_LE(h2, 4u) << "limbs " << c[0] << " " << c[1] << " " << c[2];
    }
}

// h < 2^131 into 26-bit limbs, exactly, with limbs 0-3 below 2^26 and limb 4
// below 2^27.
TEST(Poly1305Limbs, ToLimbs26) {
    const uint64_t cases[][3] = {
        {0, 0, 0},          {max64, max64, 7},  {max64, 0, 0},
        {0, max64, 0},      {0, 0, 4},          {max64 - 4, max64, 3}, // p
        {1ull << 52, 0, 0}, {0, 1ull << 40, 0}, {max64, max64, 4},
    };
    for (const auto &c : cases) {
        uint64_t l[5];
        poly1305_to_limbs26(c[0], c[1], c[2], l);
        EXPECT_EQ(big_of_limbs(l, 5, 26), value_of(c[0], c[1], c[2])) << c[0] << " " << c[2];
        for (int i = 0; i < 4; ++i) EXPECT_LE(l[i], max26);
        EXPECT_LT(l[4], uint64_t(1) << 27);
    }
}

poly1305_state state_with(const big &r, const big &h) {
    poly1305_state s{};
    uint64_t unused;
    split64(r, s.r0, s.r1, unused);
    s.s1 = s.r1 + (s.r1 >> 2);
    split64(h, s.h0, s.h1, s.h2);
    return s;
}

// r with every bit that clamping leaves.
big clamped_max() {
    const uint8_t r[16] = {0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f,
                           0xfc, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f};
    return big_of_le(r, 16);
}

// One scalar step, h = (h + m + 2^128) r, from accumulators at the bounds the
// steps keep (h2 <= 4): the result is the model's mod p and keeps h2 <= 4.
TEST(Poly1305Limbs, ScalarStep) {
    const big p = poly1305_p();
    const big accumulators[] = {
        pow2(128),
        big_sub(big_add(pow2(130), pow2(128)), big_of(1)), // 5 * 2^128 - 1
        p,
        big_add(p, big_of(4)),
        big_sub(p, big_of(1)),
        big_of(max64),
        big_of(0),
        big_sub(pow2(128), big_of(1)),
    };
    const uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t one[16] = {1};
    const uint8_t zero[16] = {};
    const big keys[] = {clamped_max(), big_of(1), big_of(0), big_of(0x0ffffffc0fffffff)};
    for (const big &r : keys) {
        for (const big &h : accumulators) {
            for (const uint8_t *m : {ones, one, zero}) {
                poly1305_state s = state_with(r, h);
                poly1305_blocks(&s, m, 1);
                const big sum = big_add(big_add(h, big_of_le(m, 16)), pow2(128));
                EXPECT_EQ(big_mod_p(value_of(s.h0, s.h1, s.h2)), big_mod_p(big_mul(sum, r)))
                    << "h " << h.w[0] << " h2 " << h.w[4] << " m[0] " << int(m[0]);
                EXPECT_LE(s.h2, 4u);
            }
        }
    }
}

// The final reduction of h < 2p and the addition of s mod 2^128.
TEST(Poly1305Limbs, FinalReduction) {
    const big p = poly1305_p();
    const big accumulators[] = {
        big_sub(p, big_of(1)),
        p,
        big_add(p, big_of(1)),
        big_add(p, big_of(4)),
        pow2(130),
        big_sub(big_add(pow2(130), pow2(128)), big_of(1)),
        big_sub(big_add(p, p), big_of(1)),
        big_of(0),
        big_of(4),
    };
    const uint64_t pads[][2] = {{0, 0}, {max64, max64}, {max64, 0}, {5, max64}};
    for (const big &h : accumulators) {
        for (const auto &pad : pads) {
            poly1305_state s = state_with(big_of(0), h);
            s.pad0 = pad[0], s.pad1 = pad[1];
            uint8_t tag[16];
            poly1305_finish(&s, nullptr, 0, tag);
            const auto expected = big_low16(big_add(big_mod_p(h), value_of(pad[0], pad[1], 0)));
            EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16),
                      std::vector<uint8_t>(expected.begin(), expected.end()))
                << "h " << h.w[0] << " h2 " << h.w[4] << " pad " << pad[0];
        }
    }
}

#if POLY1305_AVX2
// The largest representative of x mod p below 5 * 2^128, the bound of the
// powers the run is given: limbs as large as they come.
big largest_below_bound(const big &x) {
    const big with_p = big_add(x, poly1305_p());
    return big_cmp(with_p, big_add(pow2(130), pow2(128))) < 0 ? with_p : x;
}

void limbs26_of(const big &x, uint64_t l[5]) {
    uint64_t h0, h1, h2;
    split64(x, h0, h1, h2);
    poly1305_to_limbs26(h0, h1, h2, l);
}

// The eight-lane run with its multiplier's limbs, the accumulator's and the
// blocks' at their largest: its lane sums stay below 2^29 and are congruent
// to the block-at-a-time result.
TEST(Poly1305Limbs, Avx2Run) {
    if (!(processor_features() & feature_avx2)) GTEST_SKIP() << "no AVX2 on this processor";
    const big p = poly1305_p();
    const big multipliers[] = {big_sub(p, big_of(1)), clamped_max(), big_of(1),
                               big_sub(pow2(130), pow2(104))};
    const big h_in = big_sub(big_add(pow2(130), pow2(128)), big_of(1));
    for (const big &r : multipliers) {
        uint32_t powers[4][5];
        big power = big_of(1);
        for (int k = 0; k < 4; ++k) {
            power = big_mod_p(big_mul(power, r));
            uint64_t l[5];
            limbs26_of(largest_below_bound(power), l);
            for (int i = 0; i < 5; ++i) powers[k][i] = uint32_t(l[i]);
        }
        for (size_t pairs : {1, 2, 5}) {
            const std::vector<uint8_t> msg(128 * pairs, 0xff);
            uint64_t h[5];
            limbs26_of(h_in, h);
            poly1305_avx2(h, powers, msg.data(), pairs);
            big expected = h_in;
            for (size_t b = 0; b < 8 * pairs; ++b) {
                const big m = big_add(big_of_le(msg.data() + 16 * b, 16), pow2(128));
                expected = big_mod_p(big_mul(big_add(expected, m), r));
            }
            EXPECT_EQ(big_mod_p(big_of_limbs(h, 5, 26)), expected) << "pairs " << pairs;
            for (uint64_t limb : h) EXPECT_LT(limb, uint64_t(1) << 29) << "pairs " << pairs;
        }
    }
}

// The copying form: the bytes it read land in copy at the same offsets and
// nothing past them, and the lanes' sums are the plain form's.
TEST(Poly1305Limbs, Avx2RunCopy) {
    if (!(processor_features() & feature_avx2)) GTEST_SKIP() << "no AVX2 on this processor";
    uint32_t powers[4][5];
    big power = big_of(1);
    for (int k = 0; k < 4; ++k) {
        power = big_mod_p(big_mul(power, clamped_max()));
        uint64_t l[5];
        limbs26_of(power, l);
        for (int i = 0; i < 5; ++i) powers[k][i] = uint32_t(l[i]);
    }
    for (size_t pairs : {1, 2, 5}) {
        std::vector<uint8_t> msg(128 * pairs), copy(128 * pairs + 64, 0xa5);
        for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 29 + 7);
        uint64_t want[5] = {max26, 1, max26, 0, max26}, got[5];
        std::copy(want, want + 5, got);
        poly1305_avx2(want, powers, msg.data(), pairs);
        poly1305_avx2_copy(got, powers, msg.data(), copy.data(), pairs);
        EXPECT_TRUE(std::equal(want, want + 5, got)) << "pairs " << pairs;
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), copy.begin())) << "pairs " << pairs;
        EXPECT_EQ(std::count(copy.begin() + long(msg.size()), copy.end(), 0xa5), 64)
            << "pairs " << pairs;
    }
}
#endif

} // namespace
