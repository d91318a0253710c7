// The block function: counter advance and exhaustion at both widths.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Calls the block function directly on contexts whose counter words are written by hand, so the
// edges of the 32-bit and 64-bit counters are reached without running billions of blocks. The
// table test compares the status, both counter words, the buffered keystream and the working words
// with a reference context that has no counter. The other two tests show that a call depends on
// neither the old buffer nor the old position, and that repeated calls give the stream that
// encryption uses.
struct CounterCase {
    const char *name;
    size_t nonce_len;
    uint32_t w12, w13; // counter words on entry
    int status;
    uint32_t w12_after, w13_after;
};

// The status describes the step after the block, not the block itself. With a 12-byte nonce, entry
// value 0xfffffffe returns OK and leaves 0xffffffff, while entry value 0xffffffff returns
// exhaustion and leaves 0. Word 13 then holds nonce bytes, so a carry into it would change the
// nonce.
const CounterCase counter_cases[] = {
    {"12: plain step", 12, 1, 0x09000000, CHACHA20_OK, 2, 0x09000000},
    {"12: to the last value", 12, 0xfffffffe, 0x09000000, CHACHA20_OK, 0xffffffff, 0x09000000},
    {"12: wrap is exhaustion, nonce word kept", 12, 0xffffffff, 0x09000000, CHACHA20_E_EXHAUSTED, 0,
     0x09000000},
    {"8: carry into the high word", 8, 0xffffffff, 5, CHACHA20_OK, 0, 6},
    {"8: below the top, high word kept", 8, 0xfffffffe, 0xffffffff, CHACHA20_OK, 0xffffffff,
     0xffffffff},
    {"8: 2^64 - 1 wraps to zero", 8, 0xffffffff, 0xffffffff, CHACHA20_E_EXHAUSTED, 0, 0},
    {"16: no counter, nothing moves", 16, 0xffffffff, 0xffffffff, CHACHA20_OK, 0xffffffff,
     0xffffffff},
};

TEST(BlockFunction, CounterAdvanceAndExhaustion) {
    for (const auto &c : counter_cases) {
        SCOPED_TRACE(c.name);
        Context ctx(test_key, Bytes(c.nonce_len, 0xee));
        ctx->words[12] = c.w12;
        ctx->words[13] = c.w13;
        // With all four words at their maximum, an increment of any of them would show up.
        if (c.nonce_len == 16) ctx->words[14] = ctx->words[15] = 0xffffffff;
        const Bytes before = snapshot(ctx);

        // The block for the counter on entry, computed by a reference context
        // that sits below any wrap.
        Context ref(test_key, Bytes(c.nonce_len, 0xee));
        // Must come after the counter words are forced, so that both contexts run the rounds on
        // the same input.
        std::memcpy(ref->words, ctx->words, sizeof ref->words);
        ref->nonce_size = 16; // the same rounds, no counter to advance
        uint32_t scratch[16];
        chacha20_block(ref, scratch);

        uint32_t working[16];
        EXPECT_EQ(chacha20_block(ctx, working), c.status);
        EXPECT_EQ(ctx->words[12], c.w12_after);
        EXPECT_EQ(ctx->words[13], c.w13_after);
        // Checked in the exhausted rows too: the block is still generated when the counter wraps,
        // and the caller has to act on the status.
        EXPECT_EQ(0, std::memcmp(ctx->keystream, ref->keystream, 64));
        EXPECT_EQ(0, std::memcmp(working, scratch, sizeof working));
        EXPECT_EQ(ctx->keystream_pos, 0u);
        // Nothing but the counter words, the buffer and the position moved.
        Bytes after = snapshot(ctx);
        const size_t counter_begin = offsetof(chacha20_state, words) + 12 * 4;
        // Puts the old counter bytes (48 to 55 of the words) back into the later snapshot, so one
        // comparison can cover every field before keystream_pos, key and nonce words included.
        std::memcpy(after.data() + counter_begin, before.data() + counter_begin, 8);
        EXPECT_EQ(
            0, std::memcmp(after.data(), before.data(), offsetof(chacha20_state, keystream_pos)));
    }
}

TEST(BlockFunction, ResetsPositionAndIgnoresWorkingContents) {
    for (uint32_t pos : {0u, 17u, 64u}) {
        Context a(test_key, nonce12), b(test_key, nonce12);
        a->keystream_pos = pos;
        // Junk in the old buffer must be overwritten completely, otherwise the snapshots differ.
        std::memset(a->keystream, 0xab, 64);
        uint32_t wa[16], wb[16];
        std::memset(wa, 0xff, sizeof wa);
        std::memset(wb, 0x00, sizeof wb);
        chacha20_block(a, wa);
        chacha20_block(b, wb);
        EXPECT_EQ(snapshot(a), snapshot(b)) << pos;
        EXPECT_EQ(0, std::memcmp(wa, wb, sizeof wa));
    }
}

TEST(BlockFunction, ConsecutiveCallsGiveConsecutiveBlocks) {
    Context blocks(test_key, nonce12), stream(test_key, nonce12);
    // Encrypting zeros yields the bare keystream, here blocks 0 and 1.
    const Bytes expected = encrypt(stream, Bytes(128));
    uint32_t working[16];
    chacha20_block(blocks, working);
    EXPECT_EQ(Bytes(blocks->keystream, blocks->keystream + 64),
              Bytes(expected.begin(), expected.begin() + 64));
    chacha20_block(blocks, working);
    EXPECT_EQ(Bytes(blocks->keystream, blocks->keystream + 64),
              Bytes(expected.begin() + 64, expected.end()));
}

} // namespace
