// Published vectors: RFC 8439 sections 2.3.2, 2.4.2, appendix A.1 and A.2,
// the XChaCha draft's HChaCha20 vector, and cross-checked extras.
#include <gtest/gtest.h>

#include <span>

#include "test_support.h"
#include "vectors.inc"

namespace {

// Places a context at block `counter` through the exported seek.
void seek_to(chacha20_state *state, uint64_t counter) {
    // A 64-bit block index is passed as two words: 0x100000002 becomes high 1, low 2. A fatal
    // failure leaves this helper, not the test that called it.
    ASSERT_EQ(chacha20_seek(state, uint32_t(counter >> 32), uint32_t(counter), 0), CHACHA20_OK);
}

TEST(PublishedVectors, BlockFunctionKeystreamWordsAndRounds) {
    for (const auto &v : block_vectors) {
        SCOPED_TRACE(v.name);
        Context ctx(from_hex(v.key), from_hex(v.nonce));
        // The low counter word is set by hand instead of by a seek, so the block function is
        // tested on its own.
        ctx->words[12] = uint32_t(v.counter);
        // An empty string ends the loop before its first pass. Each word takes 8 digits, so word 2
        // is read from digit 16.
        for (size_t i = 0; *v.input_words && i < 16; ++i)
            EXPECT_EQ(ctx->words[i], word_from_hex(v.input_words + 8 * i)) << "input word " << i;

        uint32_t working[16];
        ASSERT_EQ(chacha20_block(ctx, working), CHACHA20_OK);
        EXPECT_EQ(Bytes(ctx->keystream, ctx->keystream + 64), from_hex(v.keystream));
        // A new block is wholly unread, so the position must be back at its first byte.
        EXPECT_EQ(ctx->keystream_pos, 0u);
        EXPECT_EQ(ctx->words[12], uint32_t(v.counter + 1));
        for (size_t i = 0; *v.after_rounds && i < 16; ++i)
            EXPECT_EQ(working[i], word_from_hex(v.after_rounds + 8 * i)) << "working word " << i;
    }
}

TEST(PublishedVectors, ZeroKeyAndNonceGiveA1FirstBlockWithEitherNonceLength) {
    // Zero plaintext encrypts to the keystream itself, and with no seek the context has to start
    // at block 0.
    const Bytes expected = from_hex(block_vectors[1].keystream); // A.1 test vector #1
    for (size_t nonce_len : {8u, 12u}) {
        Context ctx(Bytes(32), Bytes(nonce_len));
        EXPECT_EQ(encrypt(ctx, Bytes(64)), expected) << nonce_len;
    }
}

TEST(PublishedVectors, EncryptionFromAnyStartBlockBothNonceForms) {
    using Table = std::span<const StreamVector>;
    // The tables are separate arrays; a span gives both one type to loop over.
    for (Table table : {Table(ietf_vectors), Table(nonce64_vectors)})
        for (const auto &v : table) {
            SCOPED_TRACE(v.name);
            Context ctx(from_hex(v.key), from_hex(v.nonce));
            seek_to(ctx, v.counter);
            EXPECT_EQ(encrypt(ctx, from_hex(v.plaintext)), from_hex(v.ciphertext));
        }
}

TEST(PublishedVectors, IetfEncryptionAfterDiscardingEarlierBlocks) {
    for (const auto &v : ietf_vectors) {
        if (v.counter > 64) continue; // the far ones are covered by seek
        SCOPED_TRACE(v.name);
        Context ctx(from_hex(v.key), from_hex(v.nonce));
        // Reaches the start block without a seek, by using up the keystream before it: counter 1
        // discards 64 bytes. The limit of 64 above keeps this to 4096 bytes.
        encrypt(ctx, Bytes(64 * v.counter));
        EXPECT_EQ(encrypt(ctx, from_hex(v.plaintext)), from_hex(v.ciphertext));
    }
}

TEST(PublishedVectors, HChaCha20Subkeys) {
    for (const auto &v : hchacha20_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = from_hex(v.key), input = from_hex(v.input);
        Bytes subkey(32);
        // A fatal check, since the subkey is worth comparing only after a successful call.
        ASSERT_EQ(hchacha20(key.data(), input.data(), subkey.data()), CHACHA20_OK);
        EXPECT_EQ(subkey, from_hex(v.subkey));
    }
}

} // namespace
