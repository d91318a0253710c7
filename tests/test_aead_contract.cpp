// The AEAD exports' contract: argument tests and their order, the longest
// message, tampering of every kind rejected with the output wiped.
#include <gtest/gtest.h>

#include <random>

#include "aead_construction.h"
#include "aead_support.h"

namespace {

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// One call, with any argument replaced; seal and open take the same ones.
struct Call {
    const uint8_t *key, *nonce, *aad;
    size_t aad_len;
    const uint8_t *in;
    uint8_t *out;
    size_t len;
    uint8_t *tag;
};

int run(const AeadForm &form, bool opening, const Call &c) {
    return opening ? form.open(c.key, c.nonce, c.aad, c.aad_len, c.in, c.out, c.len, c.tag)
                   : form.seal(c.key, c.nonce, c.aad, c.aad_len, c.in, c.out, c.len, c.tag);
}

TEST(AeadContract, ArgumentTestsAndTheirOrder) {
    uint8_t key[32] = {}, nonce[24] = {}, aad[4] = {}, in[8] = {}, out[8], tag[16] = {};
    const size_t too_long = size_t(CHACHA20POLY1305_MAX_LEN + 1);
    struct Case {
        const char *what;
        Call call;
        int status;
    } cases[] = {
        {"no key", {nullptr, nonce, aad, 4, in, out, 8, tag}, CHACHA20_E_NULL_ARG},
        {"no nonce", {key, nullptr, aad, 4, in, out, 8, tag}, CHACHA20_E_NULL_ARG},
        {"no tag", {key, nonce, aad, 4, in, out, 8, nullptr}, CHACHA20_E_NULL_ARG},
        {"no aad with aad_len", {key, nonce, nullptr, 4, in, out, 8, tag}, CHACHA20_E_NULL_ARG},
        {"no in with len", {key, nonce, aad, 4, nullptr, out, 8, tag}, CHACHA20_E_NULL_ARG},
        {"no out with len", {key, nonce, aad, 4, in, nullptr, 8, tag}, CHACHA20_E_NULL_ARG},
        {"null before length",
         {key, nonce, aad, 4, nullptr, out, too_long, tag},
         CHACHA20_E_NULL_ARG},
        {"too long", {key, nonce, aad, 4, in, out, too_long, tag}, CHACHA20_E_EXHAUSTED},
        {"too long, nothing of it readable",
         {key, nonce, aad, 4, in, out, SIZE_MAX, tag},
         CHACHA20_E_EXHAUSTED},
        {"all null but key, nonce, tag",
         {key, nonce, nullptr, 0, nullptr, nullptr, 0, tag},
         CHACHA20_OK},
    };
    for (const AeadForm &form : aead_forms) {
        for (bool opening : {false, true}) {
            for (const Case &c : cases) {
                // The open of an empty message under the zero tag fails its tag.
                const int expected =
                    opening && c.status == CHACHA20_OK ? int(CHACHA20_E_AUTHENTICATION) : c.status;
                std::fill(std::begin(out), std::end(out), 0x5a);
                std::fill(std::begin(tag), std::end(tag), 0);
                EXPECT_EQ(run(form, opening, c.call), expected)
                    << form.name << (opening ? " open: " : " seal: ") << c.what;
                if (c.status != CHACHA20_OK) {
                    // A refusal writes nothing.
                    EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0x5a)) << c.what;
                    EXPECT_EQ(Bytes(tag, tag + 16), Bytes(16, 0)) << c.what;
                }
            }
        }
    }
}

// The longest message ends at the counter's last block, 2^32 - 1. From block
// 0 that is 2^38 - 64 bytes; a key block near the end gives the same
// boundary at a testable size.
TEST(AeadContract, LongestMessageEndsAtTheLastBlock) {
    static_assert(aead_max_len(0) == CHACHA20POLY1305_MAX_LEN);
    static_assert(CHACHA20POLY1305_MAX_LEN == (uint64_t(1) << 38) - 64);
    std::mt19937_64 rng(38);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    for (uint32_t blocks_left : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u}) { // short and long paths
        const uint32_t key_block = 0xffffffff - blocks_left;
        const size_t max = size_t(aead_max_len(key_block));
        ASSERT_EQ(max, 64u * blocks_left);
        const Bytes msg = random_bytes(rng, max + 1);
        Bytes out(max + 1, 0x5a);
        uint8_t tag[16] = {}, no_tag[16] = {};
        EXPECT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                               out.data(), max + 1, tag),
                  CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(out, Bytes(max + 1, 0x5a)) << "refused, yet written";
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(no_tag, no_tag + 16));
        EXPECT_EQ(aead_open_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                               out.data(), max + 1, tag),
                  CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(out, Bytes(max + 1, 0x5a)) << "refused, yet written";

        for (size_t len : {max, max ? max - 1 : 0}) {
            ASSERT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                                   out.data(), len, tag),
                      CHACHA20_OK)
                << len;
            Bytes back(len);
            ASSERT_EQ(aead_open_at(key.data(), nonce.data(), key_block, nullptr, 0, out.data(),
                                   back.data(), len, tag),
                      CHACHA20_OK);
            EXPECT_EQ(back, Bytes(msg.begin(), msg.begin() + long(len)));
        }
    }
}

// Every single-bit change of ciphertext, tag, AAD or nonce fails the tag,
// and the output is zeroed, in place or not. So does a wrong key.
TEST(AeadContract, EveryBitFlipIsRejected) {
    std::mt19937_64 rng(8439);
    for (const AeadForm &form : aead_forms) {
        for (size_t len : {0, 1, 37}) {
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
            const Bytes aad = random_bytes(rng, 21), msg = random_bytes(rng, len);
            const Bytes sealed = seal(form, key, nonce, aad, msg);
            // Which bytes a flip may touch: sealed (ciphertext and tag), aad, nonce, key.
            for (int part = 0; part < 4; ++part) {
                const Bytes &original = part == 0   ? sealed
                                        : part == 1 ? aad
                                        : part == 2 ? nonce
                                                    : key;
                for (size_t bit = 0; bit < 8 * original.size(); ++bit) {
                    Bytes s = sealed, a = aad, n = nonce, k = key;
                    Bytes &target = part == 0 ? s : part == 1 ? a : part == 2 ? n : k;
                    target[bit / 8] ^= uint8_t(1u << (bit % 8));
                    Bytes out;
                    ASSERT_EQ(open(form, k, n, a, s, out), CHACHA20_E_AUTHENTICATION)
                        << form.name << " part " << part << " bit " << bit;
                    ASSERT_EQ(out, Bytes(len, 0)) << "output not wiped";
                    // In place: the buffer that held the ciphertext is wiped.
                    Bytes buffer(s.begin(), s.end() - 16);
                    ASSERT_EQ(form.open(k.data(), n.data(), a.data(), a.size(), buffer.data(),
                                        buffer.data(), len, s.data() + len),
                              CHACHA20_E_AUTHENTICATION);
                    ASSERT_EQ(buffer, Bytes(len, 0));
                }
            }
            Bytes out;
            EXPECT_EQ(open(form, key, nonce, aad, sealed, out), CHACHA20_OK);
            EXPECT_EQ(out, msg);
        }
    }
}

} // namespace
