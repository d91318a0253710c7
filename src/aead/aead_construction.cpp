// ChaCha20-Poly1305 (RFC 8439, section 2.8), in the section's order: the
// one-time key from the key block, the keystream from the next block on, and
// the MAC over AAD, padding, ciphertext, padding and the two lengths.
#include "aead_construction.h"

#include "chacha20_state.h"
#include "chacha20poly1305.h"
#include "poly1305.h"
#include "secure_wipe.h"
#include "xor_bytes.h"

namespace {

// Sealing encrypts and MACs a chunk at a time, so that the MAC reads
// ciphertext still in the first-level cache. A multiple of 64 and of 16.
constexpr size_t chunk_size = 4096;

// A record at key_block with the Poly1305 key taken from that block; the
// counter then points at the first block of keystream.
void start(chacha20_state *cipher, poly1305_state *mac, const uint8_t key[32],
           const uint8_t nonce[12], uint32_t key_block) {
    chacha20_load_words(cipher, key, nonce, 12);
    cipher->nonce_size = 12;
    cipher->words[12] = key_block;
    uint32_t working[16];
    (void)chacha20_block(cipher, working); // key_block < 2^32 - 1: no wrap
    secure_wipe(working, sizeof working);
    poly1305_init(mac, cipher->keystream);
    cipher->keystream_pos = chacha20_block_size; // the rest of block 0 is unused
}

// XORs the next n bytes of keystream, from a block boundary. Unlike the
// stream cipher's calls, this one may use the counter's last block: a
// one-shot message has no later call that could wrap to block 0. The stream
// path stops before that block and leaves it in the record's buffer.
void apply_keystream(chacha20_state *cipher, const uint8_t *in, uint8_t *out, size_t n) {
    const uint32_t block = cipher->words[12];
    if (chacha20_encrypt(cipher, in, out, n) == CHACHA20_E_EXHAUSTED) {
        const size_t done = size_t(64 * (uint64_t(0xffffffff) - block));
        xor_bytes(out + done, in + done, cipher->keystream, n - done);
    }
}

void mac_lengths(poly1305_state *mac, uint64_t aad_len, uint64_t len) {
    uint8_t block[16];
    for (int i = 0; i < 8; ++i) {
        block[i] = uint8_t(aad_len >> (8 * i));
        block[8 + i] = uint8_t(len >> (8 * i));
    }
    poly1305_blocks(mac, block, 1);
}

// 1 when the tags agree, 0 otherwise, without a branch on their bytes.
uint32_t tags_equal(const uint8_t a[16], const uint8_t b[16]) {
    uint32_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= uint32_t(a[i] ^ b[i]);
    __asm__("" : "+r"(diff)); // keep the compiler from an early exit
    return 1 & ((diff - 1) >> 8);
}

} // namespace

int aead_seal_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 uint8_t tag[16]) {
    if (uint64_t(len) > aead_max_len(key_block)) return CHACHA20_E_EXHAUSTED;
    chacha20_state cipher;
    poly1305_state mac;
    start(&cipher, &mac, key, nonce, key_block);
    poly1305_padded(&mac, aad, aad_len);
    for (size_t done = 0; done < len; done += chunk_size) {
        const size_t n = len - done < chunk_size ? len - done : chunk_size;
        apply_keystream(&cipher, in + done, out + done, n);
        poly1305_padded(&mac, out + done, n);
    }
    mac_lengths(&mac, aad_len, len);
    poly1305_finish(&mac, nullptr, 0, tag);
    secure_wipe(&cipher, sizeof cipher);
    return CHACHA20_OK;
}

int aead_open_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 const uint8_t tag[16]) {
    if (uint64_t(len) > aead_max_len(key_block)) return CHACHA20_E_EXHAUSTED;
    chacha20_state cipher;
    poly1305_state mac;
    start(&cipher, &mac, key, nonce, key_block);
    poly1305_padded(&mac, aad, aad_len);
    poly1305_padded(&mac, in, len);
    mac_lengths(&mac, aad_len, len);
    uint8_t expected[16];
    poly1305_finish(&mac, nullptr, 0, expected);
    const uint32_t good = tags_equal(expected, tag);
    secure_wipe(expected, sizeof expected);
    if (!good) {
        if (len != 0) secure_wipe(out, len);
        secure_wipe(&cipher, sizeof cipher);
        return CHACHA20_E_AUTHENTICATION;
    }
    if (len != 0) apply_keystream(&cipher, in, out, len);
    secure_wipe(&cipher, sizeof cipher);
    return CHACHA20_OK;
}
