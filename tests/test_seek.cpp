// Seeking: order of tests, block index by nonce length, and equivalence with
// consuming the keystream up to the same position.
#include <gtest/gtest.h>

#include "reference_chacha20.h"
#include "test_support.h"

namespace {

constexpr uint32_t max32 = 0xffffffff;

// The row with a 16-byte nonce and offset 64 breaks two rules at once, so its status shows that
// the nonce length is tested before the position. The last row also breaks two, but both give the
// same status.
TEST(Seek, RefusalsFollowTheOrderOfTestsAndChangeNothing) {
    Context ctx8(test_key, nonce8), ctx12(test_key, nonce12), ctx16(test_key, nonce16);
    struct {
        const char *name;
        chacha20_state *state;
        uint32_t high, low, offset;
        int status;
    } const cases[] = {
        {"null state", nullptr, 0, 0, 0, CHACHA20_E_NULL_ARG},
        {"16-byte nonce", ctx16, 0, 0, 0, CHACHA20_E_NONCE_LENGTH},
        {"16-byte nonce beats offset 64", ctx16, 0, 0, 64, CHACHA20_E_NONCE_LENGTH},
        {"offset 64", ctx12, 0, 0, 64, CHACHA20_E_POSITION},
        {"offset 2^32 - 1", ctx12, 0, 0, max32, CHACHA20_E_POSITION},
        {"offset 64, 8-byte nonce", ctx8, 0, 0, 64, CHACHA20_E_POSITION},
        {"12-byte nonce, high 1", ctx12, 1, 0, 0, CHACHA20_E_POSITION},
        {"12-byte nonce, high 1, offset 64", ctx12, 1, 0, 64, CHACHA20_E_POSITION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All three contexts are compared around each call, not just the one passed in, so the
        // null-state row is covered too. The snapshots are taken afresh per case because the
        // contexts are shared by the whole table.
        const Bytes b8 = snapshot(ctx8), b12 = snapshot(ctx12), b16 = snapshot(ctx16);
        EXPECT_EQ(chacha20_seek(c.state, c.high, c.low, c.offset), c.status);
        EXPECT_EQ(snapshot(ctx8), b8);
        EXPECT_EQ(snapshot(ctx12), b12);
        EXPECT_EQ(snapshot(ctx16), b16);
    }
}

struct PlaceCase {
    const char *name;
    size_t nonce_len;
    uint32_t high, low, offset;
    int status;
    // The counter words name the block after the target, because seek generates the target's block
    // at once: low 7 gives word 12 = 8, with pos as the offset into block 7. On exhaustion pos is
    // 0, whatever offset was asked for.
    uint32_t w12, w13, pos; // after the call
};

// Word 13 is the first nonce word with a 12-byte nonce, so it stays 0x09000000 even when word 12
// wraps to 0. With an 8-byte nonce it is the counter's high half: target 0:0xffffffff plus one
// gives word 12 = 0 and word 13 = 1.
const PlaceCase place_cases[] = {
    {"12: block 0", 12, 0, 0, 0, CHACHA20_OK, 1, 0x09000000, 0},
    {"12: offset 63", 12, 0, 7, 63, CHACHA20_OK, 8, 0x09000000, 63},
    {"12: last usable block", 12, 0, max32 - 1, 0, CHACHA20_OK, max32, 0x09000000, 0},
    {"12: last block is exhaustion", 12, 0, max32, 9, CHACHA20_E_EXHAUSTED, 0, 0x09000000, 0},
    {"8: carry into the high word", 8, 0, max32, 3, CHACHA20_OK, 0, 1, 3},
    {"8: high word set", 8, 7, 5, 1, CHACHA20_OK, 6, 7, 1},
    {"8: 2^64 - 1 is exhaustion", 8, max32, max32, 33, CHACHA20_E_EXHAUSTED, 0, 0, 0},
};

TEST(Seek, PlacesCounterAndPosition) {
    for (const auto &c : place_cases) {
        SCOPED_TRACE(c.name);
        Context ctx(test_key, c.nonce_len == 8 ? nonce8 : nonce12);
        encrypt(ctx, Bytes(100)); // an earlier position plays no part
        const Bytes before = snapshot(ctx);
        EXPECT_EQ(chacha20_seek(ctx, c.high, c.low, c.offset), c.status);
        EXPECT_EQ(ctx->words[12], c.w12);
        EXPECT_EQ(ctx->words[13], c.w13);
        EXPECT_EQ(ctx->keystream_pos, c.pos);
        // Constants, key and the nonce words are never written.
        const size_t keep = c.nonce_len == 8 ? 14 : 13;
        // A snapshot must begin with the state words in memory order for these byte offsets to
        // hold. With an 8-byte nonce this compares words 14 and 15, otherwise 13 to 15; the next
        // check covers words 0 to 11.
        EXPECT_EQ(0, std::memcmp(ctx->words + keep, before.data() + 4 * keep, 4 * (16 - keep)));
        EXPECT_EQ(0, std::memcmp(ctx->words, before.data(), 48));
    }
}

// With an 8-byte nonce the target alone decides the position, whatever high
// word the context held: a seek that kept an old word 13 would read the
// keystream of another block. Each case leaves word 13 other than the
// target's high word before the seek under test.
TEST(Seek, EightByteNonceTargetReplacesTheHighWord) {
    struct {
        const char *name;
        uint32_t high, low, offset; // the first seek
        size_t then;                // bytes encrypted after it
        uint32_t to_high, to_low, to_offset;
    } const cases[] = {
        {"high 5, then high 0", 5, 9, 0, 0, 0, 9, 7},
        {"high 2^32 - 1, then high 0", max32, 3, 40, 10, 0, 3, 0},
        {"encrypt across the carry, then high 0", 0, max32, 0, 130, 0, 2, 1},
        {"seek onto the carry, then high 0", 0, max32, 3, 0, 0, max32 - 1, 63},
        {"high 0, then high 5", 0, 9, 0, 64, 5, 9, 7},
        {"high 7, then high 5", 7, 1, 0, 0, 5, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Context moved(test_key, nonce8), fresh(test_key, nonce8);
        ASSERT_EQ(chacha20_seek(moved, c.high, c.low, c.offset), CHACHA20_OK);
        encrypt(moved, Bytes(c.then));
        // Guards the table itself: a row whose old word 13 already equals the new high word would
        // prove nothing. In the carry row, 130 bytes from block 0xffffffff use three blocks and
        // leave word 13 at 1, against a target of 0.
        ASSERT_NE(moved->words[13], c.to_high);

        ASSERT_EQ(chacha20_seek(moved, c.to_high, c.to_low, c.to_offset), CHACHA20_OK);
        ASSERT_EQ(chacha20_seek(fresh, c.to_high, c.to_low, c.to_offset), CHACHA20_OK);
        const uint64_t next = (uint64_t(c.to_high) << 32 | c.to_low) + 1;
        EXPECT_EQ(moved->words[12], uint32_t(next));
        EXPECT_EQ(moved->words[13], uint32_t(next >> 32));
        // Must come before the encryption below, which advances only one of the two contexts.
        EXPECT_EQ(snapshot(moved), snapshot(fresh));
        const uint64_t block = uint64_t(c.to_high) << 32 | c.to_low;
        EXPECT_EQ(encrypt(moved, Bytes(100)),
                  reference::keystream(test_key, nonce8, block, c.to_offset, 100));
    }
}

TEST(Seek, EqualsConsumingTheKeystreamUpToThatPoint) {
    std::mt19937_64 rng(4);
    for (int round = 0; round < 40; ++round) {
        const Bytes &nonce = round % 2 ? nonce8 : nonce12;
        const uint32_t block = uint32_t(rng() % 20), offset = uint32_t(rng() % 64);
        const size_t n = rng() % 300;
        Context seeked(test_key, nonce), walked(test_key, nonce);
        ASSERT_EQ(chacha20_seek(seeked, 0, block, offset), CHACHA20_OK);
        encrypt(walked, Bytes(64 * block + offset));
        EXPECT_EQ(encrypt(seeked, Bytes(n)), encrypt(walked, Bytes(n))) << round;
        // With no bytes read and offset 0 the two states differ though their output agrees: the
        // seek has already generated the target block and stands at pos 0, while walking stops at
        // the end of the block before. Any byte read, or a nonzero offset, brings both into the
        // same block.
        if (n > 0 || offset != 0) {
            EXPECT_EQ(snapshot(seeked), snapshot(walked)) << round;
        }
    }
}

TEST(Seek, SecondSeekAloneDecides) {
    Context twice(test_key, nonce12), once(test_key, nonce12);
    ASSERT_EQ(chacha20_seek(twice, 0, 1000, 17), CHACHA20_OK);
    ASSERT_EQ(chacha20_seek(twice, 0, 3, 5), CHACHA20_OK);
    ASSERT_EQ(chacha20_seek(once, 0, 3, 5), CHACHA20_OK);
    EXPECT_EQ(snapshot(twice), snapshot(once));
}

TEST(Seek, OffsetSixtyThreeLeavesOneByteOfTheBlock) {
    Context seeked(test_key, nonce12), walked(test_key, nonce12);
    ASSERT_EQ(chacha20_seek(seeked, 0, 2, 63), CHACHA20_OK);
    const Bytes stream = encrypt(walked, Bytes(64 * 4));
    encrypt(seeked, Bytes(1));
    EXPECT_EQ(seeked->keystream_pos, 64u);
    // Block 2 is now used up, so this byte is the first of block 3, index 192 of the 256 bytes
    // walked from block 0.
    EXPECT_EQ(encrypt(seeked, Bytes(1)), Bytes(1, stream[64 * 3]));
}

} // namespace
