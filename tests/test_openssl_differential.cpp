// Differential runs against OpenSSL's EVP_chacha20. Its 16-byte IV is the
// block counter, little-endian, then the nonce: 4 + 12 bytes for the RFC
// form, 8 + 8 for the 64-bit-nonce form, where the counter carries into the
// high word as ours does.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "replay.inc"
#include "replay_input.h"
#include "test_support.h"

namespace {

Bytes openssl_keystream_xor(const Bytes &key, const Bytes &nonce, uint64_t block, uint32_t offset,
                            const Bytes &in) {
    uint8_t iv[16];
    const size_t counter_len = 16 - nonce.size();
    for (size_t i = 0; i < counter_len; ++i) iv[i] = uint8_t(block >> (8 * i));
    std::memcpy(iv + counter_len, nonce.data(), nonce.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes skip(offset), out(in.size() + 64);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, skip.data(), int(offset)), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(in.size());
    return out;
}

// Start blocks that sit near the 32-bit boundaries, and plain ones.
uint64_t interesting_block(std::mt19937_64 &rng, size_t nonce_len) {
    const uint64_t near = rng() % 40;
    switch (rng() % 4) {
    case 0:
        return rng() % 1000;
    case 1:
        return 0xffffffffull - near;
    case 2:
        return nonce_len == 8 ? 0x100000000ull * (1 + rng() % 0xfffffffe) - near : near;
    default:
        return nonce_len == 8 ? ~0ull - 20 - near : rng() % 0xffffffffull;
    }
}

TEST(OpenSslDifferential, RandomKeysNoncesSeeksAndSplits) {
    std::mt19937_64 rng(2026);
    for (int round = 0; round < 400; ++round) {
        const size_t nonce_len = round % 2 ? 8 : 12;
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, nonce_len);
        // Stay clear of the counter's last block: exhaustion has tests of its
        // own, and OpenSSL would carry the RFC counter into the nonce.
        const uint64_t last = nonce_len == 8 ? ~0ull : 0xffffffffull;
        const uint64_t block = std::min(interesting_block(rng, nonce_len), last - 1);
        const uint32_t offset = uint32_t(rng() % 64);
        const uint64_t room = (last - block) * 64 - offset;
        const size_t len = size_t(std::min<uint64_t>(rng() % 2000, room));
        const Bytes msg = random_bytes(rng, len);
        SCOPED_TRACE(testing::Message() << "round " << round << " block " << block << " offset "
                                        << offset << " len " << len);

        Context ctx(key, nonce);
        ASSERT_EQ(chacha20_seek(ctx, uint32_t(block >> 32), uint32_t(block), offset), CHACHA20_OK);
        Bytes out(len);
        for (size_t at = 0; at < len;) {
            const size_t n = std::min<size_t>(len - at, rng() % 3 ? rng() % 150 : 0);
            ASSERT_EQ(chacha20_encrypt(ctx, msg.data() + at, out.data() + at, n), CHACHA20_OK);
            at += n;
        }
        EXPECT_EQ(out, openssl_keystream_xor(key, nonce, block, offset, msg));
    }
}

TEST(OpenSslDifferential, FreshContextsFromBlockZero) {
    std::mt19937_64 rng(8439);
    for (int round = 0; round < 50; ++round) {
        const size_t nonce_len = round % 2 ? 8 : 12;
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, nonce_len);
        const Bytes msg = random_bytes(rng, rng() % 5000);
        Context ctx(key, nonce);
        EXPECT_EQ(encrypt(ctx, msg), openssl_keystream_xor(key, nonce, 0, 0, msg)) << round;
    }
}

// Seeks in turn on one context, the high word alternating between 0 and
// other values and the 64-bit counter carried by encryption in between, so
// that every target must replace what the earlier calls left in word 13.
TEST(OpenSslDifferential, SeeksInTurnOnOneEightByteNonceContext) {
    std::mt19937_64 rng(13);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 8);
    Context ctx(key, nonce);
    for (int round = 0; round < 60; ++round) {
        const uint32_t high = round % 2 ? 0 : uint32_t(rng() % 3 == 0 ? 0xffffffff : rng() | 1);
        // Near the top of the low word every other time, so the bytes after
        // the seek run across the carry into word 13.
        const uint32_t low = uint32_t(round % 4 < 2 ? 0xffffffff - rng() % 3 : rng());
        const uint32_t offset = uint32_t(rng() % 64);
        const uint64_t block = uint64_t(high) << 32 | low;
        if (block == ~0ull) continue; // exhaustion has tests of its own
        SCOPED_TRACE(testing::Message() << "round " << round << " block " << block);
        ASSERT_EQ(chacha20_seek(ctx, high, low, offset), CHACHA20_OK);
        const size_t len = size_t(std::min<uint64_t>(rng() % 400, (~0ull - block) * 64 - offset));
        const Bytes msg = random_bytes(rng, len);
        EXPECT_EQ(encrypt(ctx, msg), openssl_keystream_xor(key, nonce, block, offset, msg));
    }
}

// The checked-in replay table, which cross builds compare against, is this
// build machine's OpenSSL keystream at every step's position.
TEST(OpenSslDifferential, ReplayTableIsOpenSslKeystream) {
    for (const ReplaySession &session : replay_sessions) {
        SCOPED_TRACE(session.name);
        for (size_t i = 0; i < session.count; ++i) {
            const ReplayStep &step = session.steps[i];
            if (step.seek) continue;
            const Bytes expected = from_hex(step.out);
            EXPECT_EQ(openssl_keystream_xor(from_hex(session.key), from_hex(session.nonce),
                                            step.block, step.offset,
                                            replay_input(i, expected.size())),
                      expected)
                << "step " << i;
        }
    }
}

} // namespace
