// Keystream application: statuses, buffering across calls, aliasing, and
// the end of the counter.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace {

// Checks the encrypt call through its statuses, its output bytes and the context it leaves behind.
// Most tests run the same message along two routes, such as whole and split, or counter set by
// hand and by seek, and then compare bytes and often full snapshots. The later tests bring the
// counter to its end, where output must stop before the block of the last counter value and the
// context must stay refused until a seek. Their expected bytes come from keystream_at, which steps
// the counter itself and so does not depend on the code that handles exhaustion.
constexpr uint32_t max32 = 0xffffffff;

// The rows fix the precedence: null pointers first, then the nonce length, then the zero-length
// shortcut. A null buffer is therefore refused even when no byte would be read or written.
TEST(Encrypt, RefusalsFollowTheOrderOfTestsAndChangeNothing) {
    Context ctx12(test_key, nonce12), ctx16(test_key, nonce16);
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct {
        const char *name;
        chacha20_state *state;
        bool in, out;
        size_t len;
        int status;
    } const cases[] = {
        {"null state", nullptr, true, true, 8, CHACHA20_E_NULL_ARG},
        {"null in", ctx12, false, true, 8, CHACHA20_E_NULL_ARG},
        {"null out", ctx12, true, false, 8, CHACHA20_E_NULL_ARG},
        {"null in, zero length", ctx12, false, true, 0, CHACHA20_E_NULL_ARG},
        {"null out, zero length", ctx12, true, false, 0, CHACHA20_E_NULL_ARG},
        {"null in beats 16-byte nonce", ctx16, false, true, 8, CHACHA20_E_NULL_ARG},
        {"16-byte nonce", ctx16, true, true, 8, CHACHA20_E_NONCE_LENGTH},
        {"16-byte nonce, zero length", ctx16, true, true, 0, CHACHA20_E_NONCE_LENGTH},
        {"zero length is a no-op", ctx12, true, true, 0, CHACHA20_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both contexts are captured in each round, so a row also proves that the context it does
        // not use stays as it was.
        const Bytes before12 = snapshot(ctx12), before16 = snapshot(ctx16);
        uint8_t out[8];
        std::memset(out, 0xcc, sizeof out);
        EXPECT_EQ(chacha20_encrypt(c.state, c.in ? in : nullptr, c.out ? out : nullptr, c.len),
                  c.status);
        EXPECT_EQ(snapshot(ctx12), before12);
        EXPECT_EQ(snapshot(ctx16), before16);
        EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xcc));
        EXPECT_EQ(in[7], 8);
    }
}

// Tried both on a fresh context, whose position of 64 means that the next byte needs a new block,
// and 10 bytes into a block. A block generated too early would move the counter and break the
// first comparison.
TEST(Encrypt, ZeroLengthProducesNoBlock) {
    Context ctx(test_key, nonce12);
    uint8_t byte = 0;
    const Bytes fresh = snapshot(ctx);
    EXPECT_EQ(chacha20_encrypt(ctx, &byte, &byte, 0), CHACHA20_OK);
    EXPECT_EQ(snapshot(ctx), fresh);
    encrypt(ctx, Bytes(10));
    const Bytes partway = snapshot(ctx);
    EXPECT_EQ(chacha20_encrypt(ctx, &byte, &byte, 0), CHACHA20_OK);
    EXPECT_EQ(snapshot(ctx), partway);
}

TEST(Encrypt, BlocksAreProducedOnlyWhenAByteNeedsThem) {
    Context ctx(test_key, nonce12);
    encrypt(ctx, Bytes(300));
    // 300 bytes are four full blocks and 44 bytes of a fifth, so the counter has moved five times
    // and the position is 44.
    EXPECT_EQ(ctx->words[12], 5u);
    EXPECT_EQ(ctx->keystream_pos, 44u);

    Context exact(test_key, nonce12);
    encrypt(exact, Bytes(64));
    EXPECT_EQ(exact->words[12], 1u);
    // Position 64 marks a buffer that is used up. The second block waits for byte 65, which keeps
    // a message that ends on a block boundary from spending a counter value it does not need.
    EXPECT_EQ(exact->keystream_pos, 64u);
    encrypt(exact, Bytes(1));
    EXPECT_EQ(exact->words[12], 2u);
    EXPECT_EQ(exact->keystream_pos, 1u);
}

// Feeds msg through ctx in pieces of the given sizes.
Bytes encrypt_split(chacha20_state *state, const Bytes &msg, const std::vector<size_t> &pieces) {
    Bytes out(msg.size());
    size_t at = 0;
    for (size_t n : pieces) {
        EXPECT_EQ(chacha20_encrypt(state, msg.data() + at, out.data() + at, n), CHACHA20_OK);
        at += n;
    }
    // The pieces must add up to the message length; the fixed list below does so with 1 + 63 + 0 +
    // 65 + 7 + 100 + 64 = 300.
    EXPECT_EQ(at, msg.size());
    return out;
}

TEST(Encrypt, AnySplitGivesTheSameBytesAndContext) {
    std::mt19937_64 rng(1);
    const Bytes msg300 = random_bytes(rng, 300);
    Context whole(test_key, nonce12), pieces(test_key, nonce12);
    EXPECT_EQ(encrypt_split(pieces, msg300, {1, 63, 0, 65, 7, 100, 64}), encrypt(whole, msg300));
    // Equal output alone would not show a difference in the buffered block or position, which
    // would only matter on a later call.
    EXPECT_EQ(snapshot(pieces), snapshot(whole));

    for (int round = 0; round < 200; ++round) {
        const Bytes &nonce = round % 2 ? nonce8 : nonce12;
        const Bytes msg = random_bytes(rng, rng() % 1500);
        std::vector<size_t> split;
        // While bytes remain the loop goes on without drawing a number. Once none remain, a
        // one-in-four draw adds another piece, which the minimum with left forces to zero, so some
        // splits end in empty calls. The same minimum keeps left from wrapping below zero.
        for (size_t left = msg.size(); left > 0 || rng() % 4 == 0;) {
            const size_t n = rng() % 3 == 0 ? 0 : std::min<size_t>(left, rng() % 200);
            split.push_back(n);
            left -= n;
        }
        Context a(test_key, nonce), b(test_key, nonce);
        EXPECT_EQ(encrypt_split(a, msg, split), encrypt(b, msg)) << "round " << round;
        EXPECT_EQ(snapshot(a), snapshot(b)) << "round " << round;
    }
}

TEST(Encrypt, InPlaceAndOddAddressesGiveTheSameBytes) {
    std::mt19937_64 rng(2);
    const Bytes msg = random_bytes(rng, 1000);
    Context ref(test_key, nonce12);
    const Bytes expected = encrypt(ref, msg);
    for (size_t shift = 0; shift < 8; ++shift) {
        // The 16 spare bytes leave room for shifts of up to 7.
        Bytes buf(msg.size() + 16);
        std::copy(msg.begin(), msg.end(), buf.begin() + long(shift));
        Context ctx(test_key, nonce12);
        // In place at an odd address, in two calls that end mid-block.
        ASSERT_EQ(chacha20_encrypt(ctx, buf.data() + shift, buf.data() + shift, 333), CHACHA20_OK);
        // The first call ends at 333 = 5 * 64 + 13, so this one has to use up the rest of a
        // buffered block before it starts a new one.
        ASSERT_EQ(chacha20_encrypt(ctx, buf.data() + shift + 333, buf.data() + shift + 333, 667),
                  CHACHA20_OK);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin() + long(shift)))
            << shift;
        // Separate buffers, input and output at different misalignments.
        Bytes in(msg.size() + 16), out(msg.size() + 16);
        std::copy(msg.begin(), msg.end(), in.begin() + long(shift));
        Context sep(test_key, nonce12);
        // The two shifts add up to 7, an odd number, so input and output never share an offset:
        // shift 3 reads from offset 3 and writes to offset 4.
        ASSERT_EQ(chacha20_encrypt(sep, in.data() + shift, out.data() + 7 - shift, msg.size()),
                  CHACHA20_OK);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 7 - long(shift)));
    }
}

TEST(Encrypt, SameKeyAndNonceDecrypts) {
    std::mt19937_64 rng(3);
    const Bytes msg = random_bytes(rng, 777);
    for (const Bytes &nonce : {nonce8, nonce12}) {
        Context enc(test_key, nonce), dec(test_key, nonce);
        // Encryption is an XOR with the keystream, so a second context with the same key and nonce
        // undoes it. Reusing enc would continue at byte 777 instead.
        EXPECT_EQ(encrypt(dec, encrypt(enc, msg)), msg);
    }
}

TEST(Encrypt, EightByteNonceCarriesIntoTheHighWord) {
    Context direct(test_key, nonce8), seeked(test_key, nonce8);
    // Setting the word by hand leaves no block buffered, so the first byte generates the block for
    // this counter value.
    direct->words[12] = max32;
    const Bytes out = encrypt(direct, Bytes(130));
    // 130 bytes take three blocks, at low words 0xffffffff, 0 and 1. The low word ends at 2 with
    // one carry in the high word, and two bytes of the third block are used.
    EXPECT_EQ(direct->words[12], 2u);
    EXPECT_EQ(direct->words[13], 1u);
    EXPECT_EQ(direct->keystream_pos, 2u);
    // Same bytes after a seek, which starts with the block buffered.
    ASSERT_EQ(chacha20_seek(seeked, 0, max32, 0), CHACHA20_OK);
    EXPECT_EQ(encrypt(seeked, Bytes(130)), out);
    EXPECT_EQ(snapshot(seeked), snapshot(direct));
}

// Keystream from block `block` onwards, from a context that is nowhere near
// the end of its counter there.
Bytes keystream_at(size_t nonce_len, uint64_t block, uint32_t offset, size_t n) {
    Context ctx(test_key, nonce_len == 8 ? nonce8 : nonce12);
    ctx->nonce_size = 16; // same rounds; the counter is stepped by hand below
    Bytes out;
    // Whole blocks are collected until they cover the offset as well: offset 50 and 78 bytes need
    // 128 bytes, which is two blocks.
    for (uint64_t b = block; out.size() < n + offset; ++b) {
        ctx->words[12] = uint32_t(b);
        // With a 12-byte nonce, word 13 belongs to the nonce and must not be overwritten.
        if (nonce_len == 8) ctx->words[13] = uint32_t(b >> 32);
        uint32_t working[16];
        chacha20_block(ctx, working);
        out.insert(out.end(), ctx->keystream, ctx->keystream + 64);
    }
    return Bytes(out.begin() + offset, out.begin() + offset + long(n));
}

struct ExhaustionCase {
    const char *name;
    size_t nonce_len;
    bool by_seek;    // place the counter by seek (block buffered) or by hand
    uint64_t block;  // with by_seek: block placed; else: counter value set
    uint32_t offset; // with by_seek
    size_t len;
    // Bytes that must be correct in the output; the rest of the buffer must keep its fill value.
    size_t written;
    int status;
};

constexpr uint64_t top32 = max32, top64 = ~uint64_t(0);

// The block of the highest counter value is never handed out. From block 2^32 - 3 at offset 50,
// the first block gives 14 bytes and the next gives 64, so 78 of the 200 bytes are written before
// the refusal.
const ExhaustionCase exhaustion_cases[] = {
    {"12: 100 bytes from 2^32 - 2", 12, false, top32 - 1, 0, 100, 64, CHACHA20_E_EXHAUSTED},
    {"12: 64 bytes from 2^32 - 2 fit", 12, false, top32 - 1, 0, 64, 64, CHACHA20_OK},
    {"8: 100 bytes from 2^64 - 2", 8, false, top64 - 1, 0, 100, 64, CHACHA20_E_EXHAUSTED},
    {"8: 64 bytes from 2^64 - 2 fit", 8, false, top64 - 1, 0, 64, 64, CHACHA20_OK},
    {"12: seek 2^32 - 2, 100 bytes", 12, true, top32 - 1, 0, 100, 64, CHACHA20_E_EXHAUSTED},
    {"8: seek 2^64 - 2, 100 bytes", 8, true, top64 - 1, 0, 100, 64, CHACHA20_E_EXHAUSTED},
    {"12: seek 2^32 - 3 offset 50, 200 bytes", 12, true, top32 - 2, 50, 200, 78,
     CHACHA20_E_EXHAUSTED},
    {"8: 2^32 - 1 is no end with 64 bits", 8, false, top32, 0, 200, 200, CHACHA20_OK},
};

TEST(Encrypt, ExhaustionWritesEverythingBeforeTheLastBlockAndNothingAfter) {
    for (const auto &c : exhaustion_cases) {
        SCOPED_TRACE(c.name);
        Context ctx(test_key, c.nonce_len == 8 ? nonce8 : nonce12);
        if (c.by_seek) {
            ASSERT_EQ(chacha20_seek(ctx, uint32_t(c.block >> 32), uint32_t(c.block), c.offset),
                      CHACHA20_OK);
        } else {
            ctx->words[12] = uint32_t(c.block);
            if (c.nonce_len == 8) ctx->words[13] = uint32_t(c.block >> 32);
        }
        Bytes out(c.len, 0xcc);
        // Zero input makes the output equal to the keystream, so it can be compared with
        // keystream_at directly.
        const Bytes in(c.len, 0);
        EXPECT_EQ(chacha20_encrypt(ctx, in.data(), out.data(), c.len), c.status);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.written)),
                  keystream_at(c.nonce_len, c.block, c.offset, c.written));
        EXPECT_EQ(Bytes(out.begin() + long(c.written), out.end()), Bytes(c.len - c.written, 0xcc));
        // An exact fit succeeds and leaves the counter on its last value. Only the next byte
        // discovers that no usable block is left, and it must not be written.
        if (c.len == 64 && c.status == CHACHA20_OK) {
            uint8_t one = 0xcc;
            EXPECT_EQ(chacha20_encrypt(ctx, &one, &one, 1), CHACHA20_E_EXHAUSTED);
            EXPECT_EQ(one, 0xcc);
        }
        if (c.status == CHACHA20_E_EXHAUSTED) {
            EXPECT_EQ(ctx->words[12], 0u);
            EXPECT_EQ(ctx->keystream_pos, 0u);
        }
    }
}

// An exhausted context must not go on from block 0: that would repeat
// keystream under the same key and nonce.
TEST(Encrypt, ExhaustedContextRefusesUntilSeek) {
    for (size_t nonce_len : {8u, 12u}) {
        SCOPED_TRACE(nonce_len);
        for (bool by_seek : {false, true}) {
            Context ctx(test_key, nonce_len == 8 ? nonce8 : nonce12);
            const uint32_t high = nonce_len == 8 ? max32 : 0;
            if (by_seek) {
                // Seeking onto the last block is itself refused, and it leaves the context
                // exhausted as well.
                ASSERT_EQ(chacha20_seek(ctx, high, max32, 7), CHACHA20_E_EXHAUSTED);
            } else {
                ASSERT_EQ(chacha20_seek(ctx, high, max32 - 1, 0), CHACHA20_OK);
                Bytes buf(65);
                // Byte 65 needs the last block, so this reaches the same condition through
                // encryption.
                ASSERT_EQ(chacha20_encrypt(ctx, buf.data(), buf.data(), 65), CHACHA20_E_EXHAUSTED);
            }
            const Bytes exhausted = snapshot(ctx);
            for (size_t len : {1u, 63u, 64u, 1000u}) {
                Bytes buf(len, 0xcc);
                EXPECT_EQ(chacha20_encrypt(ctx, buf.data(), buf.data(), len), CHACHA20_E_EXHAUSTED);
                EXPECT_EQ(buf, Bytes(len, 0xcc));
                // Repeated refusals must not move the counter, because a step away from the
                // wrapped state could let a later call succeed with repeated keystream.
                EXPECT_EQ(snapshot(ctx), exhausted);
            }
            uint8_t none = 0;
            EXPECT_EQ(chacha20_encrypt(ctx, &none, &none, 0), CHACHA20_OK);

            // A seek to a usable block lifts the refusal; output then starts at byte 3 of block 5.
            ASSERT_EQ(chacha20_seek(ctx, 0, 5, 3), CHACHA20_OK);
            EXPECT_EQ(encrypt(ctx, Bytes(100)), keystream_at(nonce_len, 5, 3, 100));
        }
    }
}

} // namespace
