// The IFMA Poly1305's steps with constructed limbs at the bounds that
// src/aead/poly1305_ifma.cpp writes down, against the big-integer model: the
// carry of column sums, the product, the message split, the return to radix
// 2^64 and a whole run. Random inputs almost never reach these limbs.
#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "aead_support.h"
#include "aead_vectors.inc"
#include "poly1305_ifma.h"
#include "poly1305_model.h"
#include "processor_features.h"

#if POLY1305_IFMA
namespace {

constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }
constexpr uint64_t max44 = bit(44) - 1;

big pow2(unsigned n) { return big_shl(big_of(1), n); }
big value44(const uint64_t l[3]) { return big_of_limbs(l, 3, 44); }
big value64(const uint64_t h[3]) { return big_of_limbs(h, 3, 64); }

// Bits from .. from + n - 1 of x (n at most 64).
uint64_t bits_of(const big &x, unsigned from, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) {
        const unsigned b = from + i;
        v = v << 1 | ((x.w[b / 32] >> (b % 32)) & 1);
    }
    return v;
}

// x below 2^152 in 44-bit limbs, the top one holding bits 88 and up.
void limbs44_of(const big &x, uint64_t l[3]) {
    l[0] = bits_of(x, 0, 44), l[1] = bits_of(x, 44, 44), l[2] = bits_of(x, 88, 64);
}

// Lane j of limbs in lanes[i][j].
void column(const uint64_t lanes[3][8], int j, uint64_t l[3]) {
    for (int i = 0; i < 3; ++i) l[i] = lanes[i][j];
}

// The largest r that clamping leaves.
big largest_clamped_r() {
    const uint8_t r[16] = {0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f,
                           0xfc, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f};
    return big_of_le(r, 16);
}

// What a carry leaves, and so what every multiply returns.
void expect_carried(const uint64_t l[3], int lane) {
    EXPECT_LE(l[0], max44) << "lane " << lane;
    EXPECT_LE(l[1], bit(44)) << "lane " << lane;
    EXPECT_LE(l[2], bit(42) + bit(12)) << "lane " << lane;
}

// The processor's features, not the library's query, say whether the path
// must run: a processor with IFMA that the library does not offer it to fails.
bool ifma_expected() {
    return CHACHA20_AVX512_SIMDE || (processor_features() & feature_ifma) == feature_ifma;
}

#define REQUIRE_IFMA()                                                                             \
    if (!poly1305_ifma_available()) GTEST_SKIP() << "no AVX-512 IFMA on this processor"

TEST(Poly1305Ifma, OfferedWhereTheProcessorHasIt) {
    EXPECT_EQ(poly1305_ifma_available(), ifma_expected());
    std::cout << "[ ifma     ] " << (poly1305_ifma_available() ? "runs" : "not on this processor")
              << (CHACHA20_AVX512_SIMDE ? " (portable, through SIMDe)" : "") << std::endl;
}

// Column sums below 2^56 (four products' worth) carried to l0 < 2^44,
// l1 <= 2^44, l2 <= 2^42 + 2^12, the same value mod p.
TEST(Poly1305Ifma, CarryOfColumnSums) {
    REQUIRE_IFMA();
    const uint64_t max54 = bit(54) - 1, max56 = bit(56) - 1;
    const uint64_t cases[8][3] = {
        {max56, max56, max56},
        // Bit 130 folds 5 into limb 0, which carries 1 into limb 1 = 2^44 - 1:
        // limb 1 ends exactly at 2^44.
        {max44, max44, bit(42)},
        // The same after limb 0's first carry filled limb 1 to 2^44 - 1.
        {max54, bit(44) - bit(10), bit(42)},
        // Limb 1's carry at its largest, 2^12, onto a limb 2 of 2^42 - 1:
        // l2 ends at 2^42 + 2^12 - 1.
        {max56, max56, bit(42) - 1},
        {max44, max54, bit(42) - 1},
        // p and 2p, unreduced.
        {bit(44) - 5, max44, bit(42) - 1},
        {bit(45) - 10, bit(45) - 2, bit(43) - 2},
        {0, 0, 0},
    };
    uint64_t c[3][8];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 3; ++i) c[i][j] = cases[j][i];
    poly1305_ifma_carry_lanes(c);
    for (int j = 0; j < 8; ++j) {
        uint64_t l[3];
        column(c, j, l);
        EXPECT_EQ(big_mod_p(value44(l)), big_mod_p(value44(cases[j]))) << "lane " << j;
        expect_carried(l, j);
    }
    EXPECT_EQ(c[1][1], bit(44)); // the exact boundary is reached, not avoided
    EXPECT_EQ(c[1][2], bit(44));
    EXPECT_EQ(c[2][3], bit(42) + bit(12) - 1);
}

// Multiplicands below 2^46 per limb (an accumulator plus a block) times
// multipliers at b0 < 2^44, b1 <= 2^44, b2 < 2^43 (a carried power of r).
TEST(Poly1305Ifma, ProductAtTheLimbBounds) {
    REQUIRE_IFMA();
    const uint64_t max46 = bit(46) - 1, max43 = bit(43) - 1;
    const big clamped = largest_clamped_r();
    uint64_t r[3];
    limbs44_of(clamped, r);
    const uint64_t most[3] = {max44, bit(44), max43};
    const uint64_t a_cases[8][3] = {
        {max46, max46, max46},
        {max46, max46, max46},
        {0, 0, 0},
        {bit(44) - 5, max44, bit(42) - 1}, // p
        // A carried accumulator plus the largest block.
        {max44 + max44, bit(44) + max44, bit(42) + bit(10) + bit(41) - 1},
        {max46, max46, max46},
        {max46, 0, 0},
        {0, 0, max46},
    };
    const uint64_t one[3] = {1, 0, 0};
    const uint64_t *const b_cases[8] = {most, one, most, most, r, r, most, most};
    uint64_t a[3][8], b[3][8], out[3][8];
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 3; ++i) a[i][j] = a_cases[j][i], b[i][j] = b_cases[j][i];
    poly1305_ifma_multiply_lanes(a, b, out);
    uint64_t columns[3][8];
    poly1305_ifma_columns_lanes(a, b, columns);
    for (int j = 0; j < 8; ++j) {
        const big expected = big_mod_p(big_mul(value44(a_cases[j]), value44(b_cases[j])));
        uint64_t l[3];
        column(out, j, l);
        EXPECT_EQ(big_mod_p(value44(l)), expected) << "lane " << j;
        expect_carried(l, j);
        // The same product as column sums, not carried: what the AEAD's
        // one-pass kernel adds up over its lanes.
        column(columns, j, l);
        EXPECT_EQ(big_mod_p(value44(l)), expected) << "columns, lane " << j;
        for (int i = 0; i < 3; ++i) EXPECT_LT(l[i], bit(54)) << "columns, lane " << j;
    }
}

// The step of four groups, m + a0 b0 + a1 b1 + a2 b2 + a3 b3, with every
// multiplicand limb below 2^46 and the multipliers at their bounds or real
// powers of a clamped r: its column sums below 2^56, where 5 * 2^10 times the
// high halves of column 2 no longer fits IFMA's 52 bits, and carried.
TEST(Poly1305Ifma, FourProductsAtTheLimbBounds) {
    REQUIRE_IFMA();
    const uint64_t max46 = bit(46) - 1, max43 = bit(43) - 1;
    const big clamped = largest_clamped_r();
    uint64_t r[4][3];
    big power = big_of(1);
    for (int k = 0; k < 4; ++k) {
        power = big_mod_p(big_mul(power, clamped));
        limbs44_of(power, r[k]);
    }
    const uint64_t most[3] = {max44, bit(44), max43}, largest[3] = {max46, max46, max46};
    const uint64_t block[3] = {max44, max44, bit(41) - 1};
    uint64_t a[4][3][8], b[4][3][8], m[3][8], columns[3][8], carried[3][8];
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 4; ++k) {
            // Lanes 0-3: every limb at its largest; 4-5: blocks times the
            // powers; 6: one product only; 7: zero.
            const uint64_t *x = j < 4 || j == 6 ? largest : j < 6 ? block : nullptr;
            const uint64_t *y = j < 4 ? most : r[k];
            for (int i = 0; i < 3; ++i) {
                a[k][i][j] = x == nullptr || (j == 6 && k != 0) ? 0 : x[i];
                b[k][i][j] = y[i];
            }
        }
        for (int i = 0; i < 3; ++i) m[i][j] = j == 7 ? 0 : block[i];
    }
    poly1305_ifma_four_products_lanes(a, b, m, columns, carried);
    for (int j = 0; j < 8; ++j) {
        uint64_t l[3];
        for (int i = 0; i < 3; ++i) l[i] = m[i][j];
        big expected = value44(l);
        for (int k = 0; k < 4; ++k) {
            uint64_t x[3], y[3];
            for (int i = 0; i < 3; ++i) x[i] = a[k][i][j], y[i] = b[k][i][j];
            expected = big_add(expected, big_mul(value44(x), value44(y)));
        }
        expected = big_mod_p(expected);
        column(columns, j, l);
        EXPECT_EQ(big_mod_p(value44(l)), expected) << "columns, lane " << j;
        for (int i = 0; i < 3; ++i) EXPECT_LT(l[i], bit(56)) << "columns, lane " << j;
        column(carried, j, l);
        EXPECT_EQ(big_mod_p(value44(l)), expected) << "carried, lane " << j;
        expect_carried(l, j);
    }
    // Column 2's high halves reach the point where a 52-bit product of them
    // would lose bits: the lanes at the bounds need the shifts.
    EXPECT_GE(columns[0][0], bit(53));
}

// Eight blocks to limbs: exactly the block plus 2^128, m0, m1 < 2^44 and
// m2 < 2^41, lane j holding block {0, 4, 1, 5, 2, 6, 3, 7}[j].
TEST(Poly1305Ifma, MessageSplitAndLaneOrder) {
    REQUIRE_IFMA();
    uint8_t msg[128];
    for (int i = 0; i < 128; ++i) msg[i] = uint8_t(0x3d * i + 7);
    for (int i = 0; i < 16; ++i) msg[i] = 0xff, msg[16 + i] = 0;
    msg[32 + 5] = 0x08; // bit 43 alone in bytes 0-7 of block 2
    msg[48 + 5] = 0x10; // bit 44
    uint64_t out[3][8];
    poly1305_ifma_split_lanes(msg, out);
    const int order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    for (int j = 0; j < 8; ++j) {
        uint64_t l[3];
        column(out, j, l);
        EXPECT_EQ(value44(l), big_add(big_of_le(msg + 16 * order[j], 16), pow2(128)))
            << "lane " << j;
        EXPECT_LE(l[0], max44);
        EXPECT_LE(l[1], max44);
        EXPECT_LT(l[2], bit(41));
    }
}

// Lane sums (each limb below 2^61) back to radix 2^64 with bits 130 and up
// folded: h2 <= 4 and h < 2^130 + 2^23, the same value mod p; then the final
// reduction of accumulators at p, 2p and p plus a little.
TEST(Poly1305Ifma, BackToRadix64AndFinalReduction) {
    const big p = poly1305_p();
    std::vector<big> values = {p,
                               big_add(p, p),
                               big_add(p, big_of(3)),
                               big_sub(p, big_of(1)),
                               pow2(130),
                               big_sub(pow2(130), big_of(1)),
                               big_of(0)};
    std::vector<std::array<uint64_t, 3>> sums;
    for (const big &v : values) {
        uint64_t l[3];
        limbs44_of(v, l);
        sums.push_back({l[0], l[1], l[2]});
    }
    // Limbs at their bounds, and limb sums whose additions carry across the
    // 64-bit words: l1 << 44 overlaps l0, l2 << 88 the low word's carry.
    sums.push_back({bit(48), bit(48), bit(46) + bit(14)});
    sums.push_back({bit(48), bit(20) - 1, 0});
    sums.push_back({bit(44) - 1 + bit(44) * 15, bit(44) * 16 - 1, bit(42) * 16 - 1});
    sums.push_back({0, bit(44) * 16 - bit(24), bit(46) + bit(14)});
    // The one-pass kernel's sums of up to 72 lanes of column sums, each limb
    // below 2^61, and the bits 130 and up they fold in at their largest.
    sums.push_back({bit(61) - 1, bit(61) - 1, bit(61) - 1});
    sums.push_back({bit(61) - 1, 0, 0});
    sums.push_back({0, bit(61) - 1, bit(42) - 1});
    sums.push_back({bit(44) - 1, bit(44) - 1, bit(61) - 1});
    for (const auto &s : sums) {
        uint64_t h[3];
        poly1305_limbs44_to_radix64(s.data(), h);
        const big expected = big_mod_p(value44(s.data()));
        EXPECT_EQ(big_mod_p(value64(h)), expected) << s[0] << " " << s[1] << " " << s[2];
        EXPECT_LE(h[2], 4u);
        EXPECT_LT(big_cmp(value64(h), big_add(pow2(130), pow2(23))), 0);

        poly1305_state state{};
        state.h0 = h[0], state.h1 = h[1], state.h2 = h[2];
        uint8_t tag[16];
        poly1305_finish(&state, nullptr, 0, tag);
        const auto low = big_low16(expected);
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(low.begin(), low.end()))
            << s[0] << " " << s[1] << " " << s[2];
    }
    // And the other way, exactly, for h < 2^131.
    for (const big &v : {big_sub(pow2(131), big_of(1)), p, big_of(0)}) {
        const uint64_t h[3] = {bits_of(v, 0, 64), bits_of(v, 64, 64), bits_of(v, 128, 3)};
        uint64_t l[3];
        poly1305_limbs44_from_radix64(h, l);
        EXPECT_EQ(value44(l), v);
        EXPECT_LE(l[0], max44);
        EXPECT_LE(l[1], max44);
        EXPECT_LT(l[2], bit(43));
    }
}

// The fold of bits 130 and up into the bottom, at the carries it makes: h0 +
// 5 * (bits 130 and up) carries into h1, and on into the top word when h1 is
// all ones. Each sum as lane sums may leave it: limbs carried (each below
// 2^44) and stretched (l0 and l1 holding 15 * 2^44 of the next limb's
// value). Exactly these words come back, before the final reduction; the tag
// of each is the model's.
TEST(Poly1305Ifma, BackToRadix64CarriesIntoTheTopWord) {
    const uint64_t ones = ~uint64_t(0);
    const struct {
        const char *what;
        big value;
        uint64_t h[3];
    } cases[] = {
        {"5 * 2^128 - 1: carries through h1 into h2",
         big_sub(big_mul(big_of(5), pow2(128)), big_of(1)),
         {4, 0, 1}},
        {"5 * 2^128 - 5: the fold lands on 2^128",
         big_sub(big_mul(big_of(5), pow2(128)), big_of(5)),
         {0, 0, 1}},
        {"5 * 2^128 - 6: one short of the carry",
         big_sub(big_mul(big_of(5), pow2(128)), big_of(6)),
         {ones, ones, 0}},
        {"2^130 + 2^64 - 1: carries into h1 alone",
         big_sub(big_add(pow2(130), pow2(64)), big_of(1)),
         {4, 1, 0}},
        {"2^131 - 1: the carry makes h2 = 4", big_sub(pow2(131), big_of(1)), {4, 0, 4}},
        {"2^134 - 1: the largest fold that carries", big_sub(pow2(134), big_of(1)), {74, 0, 4}},
    };
    for (const auto &c : cases) {
        uint64_t carried[3];
        limbs44_of(c.value, carried);
        const uint64_t stretch = 15;
        const uint64_t stretched[3] = {carried[0] + stretch * bit(44),
                                       carried[1] - stretch + stretch * bit(44),
                                       carried[2] - stretch};
        const uint64_t *const forms[] = {carried, stretched};
        for (const uint64_t *l : forms) {
            SCOPED_TRACE(testing::Message() << c.what << (l == carried ? "" : ", stretched"));
            ASSERT_EQ(value44(l), c.value);
            ASSERT_LE(l[0], bit(48));
            ASSERT_LE(l[1], bit(48));
            ASSERT_LE(l[2], bit(46) + bit(14));
            uint64_t h[3];
            poly1305_limbs44_to_radix64(l, h);
            EXPECT_EQ(h[0], c.h[0]);
            EXPECT_EQ(h[1], c.h[1]);
            EXPECT_EQ(h[2], c.h[2]);
            poly1305_state state{};
            state.h0 = h[0], state.h1 = h[1], state.h2 = h[2];
            uint8_t tag[16];
            poly1305_finish(&state, nullptr, 0, tag);
            const auto expected = big_low16(big_mod_p(c.value));
            EXPECT_EQ(Bytes(tag, tag + 16), Bytes(expected.begin(), expected.end()));
        }
    }
}

// A whole run with its powers at their largest representatives (below
// 5 * 2^128), the incoming accumulator at 5 * 2^128 - 1 and blocks of all
// ones but for a first byte that tells each apart (so that a lane given
// another's power shows): the lane sums stay within their bounds and equal
// the block-at-a-time result mod p.
TEST(Poly1305Ifma, RunFromTheLargestLimbs) {
    REQUIRE_IFMA();
    const big p = poly1305_p(), bound = big_add(pow2(130), pow2(128));
    const big all_ones = big_sub(pow2(128), big_of(1));
    const big multipliers[] = {big_sub(p, big_of(1)), all_ones, big_of(1),
                               big_sub(pow2(130), pow2(104))};
    const big h_in = big_sub(bound, big_of(1));
    for (const big &r : multipliers) {
        uint64_t powers[3][4];
        big power = big_of(1);
        for (int k = 0; k < 4; ++k) {
            power = big_mod_p(big_mul(power, r));
            const big with_p = big_add(power, p);
            uint64_t l[3];
            limbs44_of(big_cmp(with_p, bound) < 0 ? with_p : power, l);
            for (int i = 0; i < 3; ++i) powers[i][k] = l[i];
        }
        // One group and more, with a partial group after them; from 32
        // groups the rounds of four (the first from the incoming
        // accumulator), with single groups and a partial one after them.
        for (size_t blocks : {16,  17,  31,  32,  40,  47,  48,  64,  65,  80,  127,
                              128, 143, 144, 263, 512, 513, 527, 528, 575, 576, 1040}) {
            std::vector<uint8_t> msg(16 * blocks, 0xff);
            for (size_t b = 0; b < blocks; ++b) {
                msg[16 * b] = uint8_t(0xff - b);
                msg[16 * b + 1] = uint8_t(0xff - (b >> 8));
            }
            uint64_t h[3], sums[3];
            limbs44_of(h_in, h);
            poly1305_lanes lanes;
            poly1305_ifma_begin(&lanes, powers, h);
            poly1305_ifma_blocks(&lanes, msg.data(), blocks / 16);
            if (blocks % 16 != 0)
                poly1305_ifma_tail(&lanes, msg.data() + 256 * (blocks / 16), blocks % 16);
            poly1305_ifma_end(&lanes, sums);
            big expected = h_in;
            for (size_t b = 0; b < blocks; ++b) {
                const big m = big_add(big_of_le(msg.data() + 16 * b, 16), pow2(128));
                expected = big_mod_p(big_mul(big_add(expected, m), r));
            }
            EXPECT_EQ(big_mod_p(value44(sums)), expected) << "blocks " << blocks;
            EXPECT_LE(sums[0], bit(48));
            EXPECT_LE(sums[1], bit(48));
            EXPECT_LE(sums[2], bit(46) + bit(16));
        }
    }
}

// The published tags of messages of sixteen blocks or more, their whole
// blocks through the lanes however few (the dispatcher would keep the
// shorter ones scalar), the last 1 to 15 of them as a partial group.
TEST(Poly1305Ifma, PublishedTagsThroughTheLanes) {
    REQUIRE_IFMA();
    int covered = 0;
    for (const auto &v : poly1305_vectors) {
        const Bytes key = from_hex(v.key), msg = from_hex(v.msg);
        const size_t blocks = msg.size() / 16, groups = blocks / 16;
        if (groups == 0) continue;
        poly1305_state state;
        poly1305_init(&state, key.data());
        poly1305_blocks_ifma(&state, msg.data(), blocks);
        uint8_t tag[16];
        poly1305_finish(&state, msg.data() + 16 * blocks, msg.size() % 16, tag);
        EXPECT_EQ(to_hex(Bytes(tag, tag + 16)), v.tag) << v.name;
        ++covered;
    }
    EXPECT_GE(covered, 4);
}

// A run over pieces as the AEAD gives them (multiples of 256 bytes but for
// the last), the lanes and powers kept between pieces: the tag of the pieces
// each padded to 16 bytes, in the model.
TEST(Poly1305Ifma, RunAcrossPieces) {
    const std::vector<std::vector<size_t>> runs = {
        {4096, 4096, 1000}, {4096, 4096}, {256, 100}, {512, 15}, {300}, {100}, {4096, 17}};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(0xf0 + 3 * i);
    for (const auto &pieces : runs) {
        size_t total = 0;
        for (size_t n : pieces) total += n;
        Bytes msg(total), padded;
        for (size_t i = 0; i < total; ++i) msg[i] = uint8_t(i * 131 + 7);
        poly1305_state state;
        poly1305_init(&state, key);
        poly1305_run run;
        poly1305_run_begin(&run, &state, total);
        size_t at = 0;
        for (size_t n : pieces) {
            poly1305_run_padded(&run, msg.data() + at, n);
            padded.insert(padded.end(), msg.begin() + long(at), msg.begin() + long(at + n));
            padded.resize((padded.size() + 15) / 16 * 16);
            at += n;
        }
        poly1305_run_end(&run);
        uint8_t tag[16];
        poly1305_finish(&state, nullptr, 0, tag);
        const auto expected = model_poly1305(key, padded.data(), padded.size());
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(expected.begin(), expected.end()))
            << "pieces of " << pieces[0] << " .. " << pieces.back();
    }
}

} // namespace
#endif
