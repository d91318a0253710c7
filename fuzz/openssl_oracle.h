// Keystream and HChaCha20 from OpenSSL's EVP_chacha20, the fuzz targets'
// oracle for bytes. Its 16-byte IV is the block counter, little-endian, then
// the nonce: 4 + 12 bytes for the RFC 8439 form, 8 + 8 for the 8-byte-nonce
// form, where the counter carries into the high word as ours does.
#pragma once

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"

// n keystream bytes from byte `offset` of block `block`. In the RFC form
// OpenSSL would carry past block 2^32 - 1 into the nonce; callers never ask
// for a run across it.
inline std::vector<uint8_t> openssl_keystream(const uint8_t key[32], const uint8_t *nonce,
                                              size_t nonce_len, uint64_t block, uint32_t offset,
                                              size_t n) {
    uint8_t iv[16];
    const size_t counter_len = 16 - nonce_len;
    for (size_t i = 0; i < counter_len; ++i) iv[i] = uint8_t(block >> (8 * i));
    std::memcpy(iv + counter_len, nonce, nonce_len);
    std::vector<uint8_t> zeros(offset + n), out(offset + n + 64);
    int written = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) == 1);
    FUZZ_CHECK(EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), int(zeros.size())) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return std::vector<uint8_t>(out.begin() + offset, out.begin() + long(offset + n));
}

// HChaCha20 from a ChaCha20 block: with the 16 input bytes as the IV (its
// counter bytes first), the block's first and last rows are the permuted
// rows plus the constants and the input, so subtracting those leaves the
// subkey.
inline void openssl_hchacha20(const uint8_t key[32], const uint8_t input[16], uint8_t subkey[32]) {
    const std::vector<uint8_t> block =
        openssl_keystream(key, input + 4, 12, fuzz_le32(input), 0, 64);
    for (int i = 0; i < 4; ++i) {
        const uint32_t top = fuzz_le32(block.data() + 4 * i) - fuzz_sigma[i];
        const uint32_t bottom = fuzz_le32(block.data() + 48 + 4 * i) - fuzz_le32(input + 4 * i);
        for (int b = 0; b < 4; ++b) {
            subkey[4 * i + b] = uint8_t(top >> (8 * b));
            subkey[16 + 4 * i + b] = uint8_t(bottom >> (8 * b));
        }
    }
}
