// OpenSSL and libsodium as oracles for the AEAD tests: both seal, and
// libsodium's Poly1305 and OpenSSL's counter-addressed ChaCha20 for the parts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "hex.h"

// ChaCha20-Poly1305 (12-byte nonce) by OpenSSL's EVP interface.
inline Bytes openssl_seal(const Bytes &key, const Bytes &nonce, const Bytes &aad,
                          const Bytes &msg) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The tag follows the ciphertext: a 5-byte msg gives 21 bytes, with the tag from offset 5.
    Bytes out(msg.size() + 16);
    int n = 0;
    // No nonce length is set, so the cipher's default of 12 bytes holds. A failed EXPECT is
    // recorded and the function still runs on to free the context.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()),
              1);
    if (!aad.empty()) {
        // A null output pointer tells EVP that these bytes are associated data; they must go in
        // before the message.
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())), 1);
    }
    if (!msg.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), int(msg.size())), 1);
    }
    // Adds no ciphertext, but the tag can be read only after it has run.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + msg.size(), &n), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + msg.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Either form by libsodium's combined interface (ciphertext || tag).
inline Bytes sodium_seal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &msg) {
    Bytes out(msg.size() + 16);
    unsigned long long n = 0;
    // The nonce's size picks the form: 24 bytes for XChaCha20, else the IETF form, which reads 12.
    // The null argument is libsodium's unused secret nonce.
    const int status =
        nonce.size() == 24
            ? crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, msg.data(), msg.size(),
                                                         aad.data(), aad.size(), nullptr,
                                                         nonce.data(), key.data())
            : crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, msg.data(), msg.size(),
                                                        aad.data(), aad.size(), nullptr,
                                                        nonce.data(), key.data());
    EXPECT_EQ(status, 0);
    return out;
}

// ChaCha20 keystream XOR from any 32-bit block by OpenSSL (IV = counter ||
// nonce); the block counter must not pass 2^32 - 1 within msg.
inline Bytes openssl_chacha20_at(const Bytes &key, const Bytes &nonce, uint32_t block,
                                 const Bytes &msg) {
    uint8_t iv[16];
    // Little-endian, as ChaCha20 reads its counter: block 258 gives the bytes 2, 1, 0, 0. The
    // nonce must be 12 bytes to fill the rest of iv exactly.
    for (int i = 0; i < 4; ++i) iv[i] = uint8_t(block >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), iv + 4);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One byte to spare, so that out.data() points at real storage even for an empty msg; the
    // resize below drops it.
    Bytes out(msg.size() + 1);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), int(msg.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(msg.size());
    return out;
}

// The key must be 32 bytes, since libsodium is given no length for it.
inline Bytes sodium_poly1305(const Bytes &key, const Bytes &msg) {
    Bytes tag(16);
    crypto_onetimeauth_poly1305(tag.data(), msg.data(), msg.size(), key.data());
    return tag;
}

// Poly1305 by OpenSSL's EVP_MAC interface.
inline Bytes openssl_poly1305(const Bytes &key, const Bytes &msg) {
    // Fetched by name from the default library context; the fetched method and the context made
    // from it are each freed below.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EXPECT_NE(mac, nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    Bytes tag(16);
    size_t n = 0;
    // The key goes in here with its length, and no further parameters are passed.
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &n, tag.size()), 1);
    // `n` is the length that EVP_MAC_final reports, which must be the full tag.
    EXPECT_EQ(n, 16u);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}
