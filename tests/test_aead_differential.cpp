// The AEAD against OpenSSL (EVP_chacha20_poly1305) and libsodium (both
// forms), and Poly1305 against libsodium's, over random keys, nonces, AAD and
// lengths, and over every pairing of lengths around 16-byte boundaries.
#include <gtest/gtest.h>

#include <random>

#include "aead_construction.h"
#include "aead_one_pass.h"
#include "aead_oracles.h"
#include "aead_paths.h"
#include "aead_support.h"
#include "poly1305.h"

namespace {

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// Seals with the form, through the export and through every path that takes
// the lengths, compares with both oracles where they have it, and opens what
// the oracle sealed the same ways.
void check_against_oracles(const AeadForm &form, const Bytes &key, const Bytes &nonce,
                           const Bytes &aad, const Bytes &msg) {
    const Bytes expected = sodium_seal(key, nonce, aad, msg);
    ASSERT_EQ(seal(form, key, nonce, aad, msg), expected) << "libsodium";
    if (form.nonce_size == 12) {
        ASSERT_EQ(openssl_seal(key, nonce, aad, msg), expected) << "OpenSSL";
    }
    Bytes opened;
    ASSERT_EQ(open(form, key, nonce, aad, expected, opened), CHACHA20_OK);
    ASSERT_EQ(opened, msg);
    for (const AeadPathCase &p : aead_forced_paths) {
        if (!aead_path_takes(p.path, msg.size(), aad.size())) continue;
        ASSERT_EQ(seal_by(p.path, form, key, nonce, aad, msg), expected) << p.name;
        ASSERT_EQ(open_by(p.path, form, key, nonce, aad, expected, opened), CHACHA20_OK) << p.name;
        ASSERT_EQ(opened, msg) << p.name;
    }
}

TEST(AeadDifferential, RandomKeysNoncesAadAndLengths) {
    std::mt19937_64 rng(1717);
    for (const AeadForm &form : aead_forms) {
        for (int round = 0; round < 300; ++round) {
            const size_t len = round < 20 ? size_t(round) : size_t(rng() % 5000);
            const size_t aad_len = rng() % 4 == 0 ? 0 : size_t(rng() % 300);
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
            SCOPED_TRACE(testing::Message() << form.name << " round " << round << " len " << len
                                            << " aad " << aad_len);
            check_against_oracles(form, key, nonce, random_bytes(rng, aad_len),
                                  random_bytes(rng, len));
        }
    }
}

// Every pairing of AAD and message lengths around the 16-byte padding, the
// 64-byte blocks, the short-message limit and the chunks that sealing and
// opening work in.
TEST(AeadDifferential, LengthsAroundBoundaries) {
    const size_t aad_lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 256, 257};
    // 448: the longest message whose keystream comes with the key block's on
    // the general path. The one-pass kernel's sets of four blocks end at 256,
    // 512, 768 and 1024, its slots of the MAC (blocks after the AAD, the
    // lengths block among them) in groups of eight at 112, 240 and so on,
    // and it takes up to 1024 bytes (512 with the extended nonce). 512 and
    // its neighbours: where the MAC's vector lanes start, sixteen blocks at a
    // time (so 767 to 769 too); 1024 and 4096: where their rounds of four
    // groups start; the chunks' edges, across which the lanes are kept.
    constexpr size_t c = aead_chunk_size;
    const size_t lengths[] = {
        0,     1,     15,    16,    17,   31,    32,        33,    47,       48,   63,   64,
        65,    111,   112,   113,   127,  128,   129,       239,   240,      241,  255,  256,
        257,   447,   448,   449,   495,  496,   497,       511,   512,      513,  575,  576,
        577,   639,   640,   641,   767,  768,   769,       1007,  1008,     1009, 1023, 1024,
        1025,  2047,  2048,  4095,  4096, 4097,  8191,      8192,  8193,     8447, 8448, 8449,
        12287, 12288, 12289, c - 1, c,    c + 1, 2 * c - 1, 2 * c, 2 * c + 1};
    std::mt19937_64 rng(16);
    for (const AeadForm &form : aead_forms) {
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
        const Bytes aad_all = random_bytes(rng, 257),
                    msg_all = random_bytes(rng, 2 * aead_chunk_size + 1);
        for (size_t aad_len : aad_lengths) {
            for (size_t len : lengths) {
                SCOPED_TRACE(testing::Message()
                             << form.name << " len " << len << " aad " << aad_len);
                check_against_oracles(form, key, nonce,
                                      Bytes(aad_all.begin(), aad_all.begin() + long(aad_len)),
                                      Bytes(msg_all.begin(), msg_all.begin() + long(len)));
            }
        }
    }
}

// Every message length the one-pass kernel takes, against libsodium: each
// path seals to its bytes and opens them, and a flipped tag is refused with
// out zeroed. All-ones messages keep the MAC's limbs at their largest.
TEST(AeadDifferential, EveryLengthOfTheOnePass) {
    std::mt19937_64 rng(1024);
    for (const AeadForm &form : aead_forms) {
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
        for (size_t aad_len : {0, 12, 17, 256}) {
            const Bytes aad = random_bytes(rng, aad_len);
            for (size_t len = 0; len <= aead_one_pass_max + 1; ++len) {
                const Bytes msg = len % 3 == 0 ? Bytes(len, 0xff) : random_bytes(rng, len);
                const Bytes expected = sodium_seal(key, nonce, aad, msg);
                for (const AeadPathCase &p : aead_forced_paths) {
                    if (!aead_path_takes(p.path, len, aad_len)) continue;
                    SCOPED_TRACE(testing::Message() << form.name << " " << p.name << " len " << len
                                                    << " aad " << aad_len);
                    ASSERT_EQ(seal_by(p.path, form, key, nonce, aad, msg), expected);
                    Bytes opened, bad = expected;
                    ASSERT_EQ(open_by(p.path, form, key, nonce, aad, expected, opened),
                              CHACHA20_OK);
                    ASSERT_EQ(opened, msg);
                    bad[len + len % 16] ^= 0x20;
                    ASSERT_EQ(open_by(p.path, form, key, nonce, aad, bad, opened),
                              CHACHA20_E_AUTHENTICATION);
                    ASSERT_EQ(opened, Bytes(len, 0));
                }
            }
        }
    }
}

// The construction up to the counter's last block, 2^32 - 1, which the
// stream cipher never applies: the ciphertext is OpenSSL's keystream at those
// blocks, the tag libsodium's Poly1305 of RFC 8439's layout with the key from
// OpenSSL's key block.
TEST(AeadDifferential, LastBlocksOfTheCounter) {
    std::mt19937_64 rng(4294967295);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    const Bytes aad = random_bytes(rng, 13);
    // Short messages and long ones (over aead_short_max) take different paths.
    for (uint32_t key_block :
         {0xfffffff0u, 0xfffffff6u, 0xfffffff9u, 0xfffffffcu, 0xfffffffdu, 0xfffffffeu}) {
        const size_t max = size_t(aead_max_len(key_block));
        for (size_t from_end : {max - 1, max - 63, max - 64, size_t(65), size_t(1), size_t(0)}) {
            if (from_end >= max) continue;
            const size_t len = max - from_end;
            const Bytes msg = random_bytes(rng, len);
            Bytes out(len);
            uint8_t tag[16];
            ASSERT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, aad.data(), aad.size(),
                                   msg.data(), out.data(), len, tag),
                      CHACHA20_OK);
            EXPECT_EQ(out, openssl_chacha20_at(key, nonce, key_block + 1, msg)) << len;

            Bytes poly_key = openssl_chacha20_at(key, nonce, key_block, Bytes(32));
            Bytes layout = aad;
            layout.resize(16 * ((aad.size() + 15) / 16));
            layout.insert(layout.end(), out.begin(), out.end());
            layout.resize(16 * ((layout.size() + 15) / 16));
            for (uint64_t n : {uint64_t(aad.size()), uint64_t(len)})
                for (int i = 0; i < 8; ++i) layout.push_back(uint8_t(n >> (8 * i)));
            EXPECT_EQ(Bytes(tag, tag + 16), sodium_poly1305(poly_key, layout)) << len;
        }
    }
}

// Keys that stress the final reduction (s and r at their extremes, clamping)
// and random ones, over lengths that end in every position of a block.
TEST(Poly1305Differential, AgainstLibsodium) {
    std::mt19937_64 rng(1305);
    std::vector<Bytes> keys = {Bytes(32, 0xff), Bytes(32, 0x00),
                               from_hex(std::string(32, 'f') + std::string(32, '0')),
                               from_hex(std::string(32, '0') + std::string(32, 'f'))};
    for (int i = 0; i < 60; ++i) keys.push_back(random_bytes(rng, 32));
    for (const Bytes &key : keys) {
        for (size_t len = 0; len <= 1100; len += 1 + rng() % 23) {
            // All-ones messages push the accumulator towards p.
            const Bytes msg = rng() % 3 == 0 ? Bytes(len, 0xff) : random_bytes(rng, len);
            uint8_t tag[16];
            poly1305_mac(key.data(), msg.data(), msg.size(), tag);
            ASSERT_EQ(Bytes(tag, tag + 16), sodium_poly1305(key, msg))
                << "key " << to_hex(key) << " len " << len;
        }
    }
}

// Against OpenSSL's Poly1305 (EVP_MAC) around every length where the path
// changes: the scalar blocks up to 32, the lanes from there in groups of 16
// with 0 to 15 blocks after them, and the partial last block; all-ones
// messages keep the limbs at their largest.
TEST(Poly1305Differential, AgainstOpenSslAroundTheVectorThresholds) {
    std::mt19937_64 rng(44);
    std::vector<Bytes> keys = {Bytes(32, 0xff),
                               from_hex(std::string(32, 'f') + std::string(32, '0'))};
    for (int i = 0; i < 6; ++i) keys.push_back(random_bytes(rng, 32));
    std::vector<size_t> lengths;
    for (size_t base : {256, 512, 768, 1024, 4096, 8192, 65536})
        for (size_t len = base - 33; len <= base + 33; ++len) lengths.push_back(len);
    for (const Bytes &key : keys) {
        for (size_t len : lengths) {
            for (bool ones : {true, false}) {
                const Bytes msg = ones ? Bytes(len, 0xff) : random_bytes(rng, len);
                uint8_t tag[16];
                poly1305_mac(key.data(), msg.data(), msg.size(), tag);
                ASSERT_EQ(Bytes(tag, tag + 16), openssl_poly1305(key, msg))
                    << "key " << to_hex(key) << " len " << len << (ones ? " all ones" : "");
            }
        }
    }
}

} // namespace
