// HChaCha20: statuses, aliasing, alignment, and no feed-forward.
#include <gtest/gtest.h>

#include "test_support.h"
#include "vectors.inc"

namespace {

// Exercises the subkey derivation alone: null arguments, output written over its own inputs,
// unaligned pointers and repeatability. The alias test runs a known vector through separate, key
// and nonce destinations at several shifts. The remaining tests set the function apart from the
// block function, which adds its input words back in and has a counter.
TEST(HChaCha20, NullArgumentsAreRefusedWithoutWriting) {
    const Bytes key(32, 1), nonce(16, 2);
    Bytes subkey(32, 0xcc);
    EXPECT_EQ(hchacha20(nullptr, nonce.data(), subkey.data()), CHACHA20_E_NULL_ARG);
    EXPECT_EQ(hchacha20(key.data(), nullptr, subkey.data()), CHACHA20_E_NULL_ARG);
    EXPECT_EQ(hchacha20(key.data(), nonce.data(), nullptr), CHACHA20_E_NULL_ARG);
    EXPECT_EQ(hchacha20(nullptr, nullptr, nullptr), CHACHA20_E_NULL_ARG);
    EXPECT_EQ(subkey, Bytes(32, 0xcc));
}

TEST(HChaCha20, SubkeyMayAliasKeyOrNonceAtAnyAlignment) {
    const auto &v = hchacha20_vectors[0];
    const Bytes key = from_hex(v.key), input = from_hex(v.input), expected = from_hex(v.subkey);
    for (size_t shift = 0; shift < 4; ++shift) {
        SCOPED_TRACE(shift);
        uint8_t buf[32 + 16 + 8];
        std::memcpy(buf + shift, key.data(), 32);
        std::memcpy(buf + shift + 32, input.data(), 16);
        uint8_t *k = buf + shift, *n = buf + shift + 32;

        // One extra byte lets the output start at offset 1.
        uint8_t separate[33];
        ASSERT_EQ(hchacha20(k, n, separate + 1), CHACHA20_OK);
        EXPECT_EQ(Bytes(separate + 1, separate + 33), expected);

        ASSERT_EQ(hchacha20(k, n, k), CHACHA20_OK); // over the key
        EXPECT_EQ(Bytes(k, k + 32), expected);

        // The previous call replaced the key with the subkey, so the key has to be restored first.
        std::memcpy(k, key.data(), 32);
        // The nonce has 16 bytes but the subkey has 32. Writing it over the nonce inside buf would
        // end at shift + 64, past its 56 bytes, hence a larger buffer.
        uint8_t over_nonce[32 + 8];
        std::memcpy(over_nonce + shift, input.data(), 16);
        ASSERT_EQ(hchacha20(k, over_nonce + shift, over_nonce + shift), CHACHA20_OK);
        EXPECT_EQ(Bytes(over_nonce + shift, over_nonce + shift + 32), expected);
    }
}

TEST(HChaCha20, IsNotTheFedForwardBlock) {
    const auto &v = hchacha20_vectors[0];
    const Bytes key = from_hex(v.key), input = from_hex(v.input);
    Context ctx(key, input); // the same 16 words, as a 16-byte-nonce context
    uint32_t working[16];
    chacha20_block(ctx, working);
    // Takes the first and last 16 bytes, words 0 to 3 and 12 to 15. These are the positions
    // HChaCha20 outputs, but here the input words have been added.
    Bytes rows(ctx->keystream, ctx->keystream + 16);
    rows.insert(rows.end(), ctx->keystream + 48, ctx->keystream + 64);
    Bytes subkey(32);
    ASSERT_EQ(hchacha20(key.data(), input.data(), subkey.data()), CHACHA20_OK);
    EXPECT_NE(subkey, rows);
}

TEST(HChaCha20, AllOnesInputIsNoCounterAndRepeatsExactly) {
    const Bytes key(32, 7), ones(16, 0xff);
    Bytes first(32), second(32);
    ASSERT_EQ(hchacha20(key.data(), ones.data(), first.data()), CHACHA20_OK);
    Context other(key, nonce12);
    // Unrelated encryption in between would expose state kept from one call to the next.
    encrypt(other, Bytes(500));
    ASSERT_EQ(hchacha20(key.data(), ones.data(), second.data()), CHACHA20_OK);
    EXPECT_EQ(first, second);
}

} // namespace
