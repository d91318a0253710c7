// libsodium's crypto_secretstream_xchacha20poly1305. The record is the key k
// (bytes 0..31) and the 12-byte nonce counter || inonce (32..35, 36..43,
// the counter little-endian), then 8 bytes kept zero, as libsodium lays it
// out. Each message: block 0 of ChaCha20 (RFC 8439, section 2.4) under k and
// the nonce keys Poly1305, block 1 encrypts the tag byte in a block of
// zeros, and the message runs from block 2.
#include "secretstream_construction.h"

#include <cstring>

#include "chacha20/chacha20_state.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"
#include "poly1305/poly1305.h"

namespace {

constexpr size_t key_at = 0, counter_at = 32, inonce_at = 36;

// Push encrypts a chunk into out and MACs it; pull copies a chunk into out
// and MACs the copy, and decrypts the whole message once it is verified. A
// chunk at a time keeps the bytes the MAC reads in the first-level cache.
// Not the AEAD's 16 KiB (aead_construction.h), and not measured against it:
// here no chunk is copied to the stack, and each chunk is one
// poly1305_blocks call, which sets the MAC's vector path up afresh where the
// AEAD's run keeps it from chunk to chunk. A multiple of 64 (each chunk's
// keystream starts on a block) and of 16 (the MAC's blocks).
constexpr size_t chunk_size = 4096;

// The cipher context of a message and the keystream of its blocks 0 and 1.
struct stream_work {
    chacha20_state cipher;
    uint8_t first[128];
};

// Blocks 0 and 1 into work->first, the context left at block 2, and the MAC
// keyed from block 0.
void begin(stream_work *work, poly1305_state *mac, const uint8_t *record) {
    chacha20_state *cipher = &work->cipher;
    chacha20_set_up(cipher, record + key_at, record + counter_at, 12, 0);
    std::memset(work->first, 0, sizeof work->first);
    (void)chacha20_encrypt(cipher, work->first, work->first, sizeof work->first);
    poly1305_init(mac, work->first);
}

// The MAC's input before the ciphertext: ad, zeros to a multiple of 16, and
// the 64-byte block whose byte 0 is the encrypted tag byte.
void mac_head(poly1305_state *mac, uint8_t block[64], const uint8_t *ad, size_t ad_len) {
    poly1305_padded(mac, ad, ad_len);
    poly1305_blocks(mac, block, 4);
}

// The MAC's input after the ciphertext c's whole 16-byte blocks: c's last
// len % 16 bytes, as many zeros (libsodium's padding, (16 - 64 + len) & 15
// bytes, which is not RFC 8439's), then ad_len and 64 + len, 8 bytes each
// little-endian. The tag is written to tag.
void mac_tail(poly1305_state *mac, const uint8_t *c, size_t len, size_t ad_len, uint8_t tag[16]) {
    const size_t part = len % 16;
    uint8_t tail[48] = {};
    if (part != 0) std::memcpy(tail, c + len - part, part); // c is NULL for no bytes
    const uint64_t total = 64 + uint64_t(len);
    for (size_t i = 0; i < 8; ++i) {
        tail[2 * part + i] = uint8_t(uint64_t(ad_len) >> (8 * i));
        tail[2 * part + 8 + i] = uint8_t(total >> (8 * i));
    }
    const size_t tail_len = 2 * part + 16;
    poly1305_blocks(mac, tail, tail_len / 16);
    poly1305_finish(mac, tail + tail_len / 16 * 16, tail_len % 16, tag);
}

// After a message with MAC `mac`: inonce ^= its first 8 bytes, the counter
// steps, and the key changes on a REKEY bit or when the counter wraps to 0.
void advance(secretstream_state *state, const uint8_t mac[16], uint8_t tag) {
    uint8_t *record = state->opaque;
    for (size_t i = 0; i < 8; ++i) record[inonce_at + i] ^= mac[i];
    uint32_t counter = 0;
    for (size_t i = 0; i < 4; ++i) counter |= uint32_t(record[counter_at + i]) << (8 * i);
    secretstream_set_counter(state, counter + 1);
    if ((tag & SECRETSTREAM_TAG_REKEY) != 0 || counter + 1 == 0) secretstream_rekey_now(state);
}

} // namespace

void secretstream_set_counter(secretstream_state *state, uint32_t counter) {
    for (size_t i = 0; i < 4; ++i) state->opaque[counter_at + i] = uint8_t(counter >> (8 * i));
}

void secretstream_start(secretstream_state *state, const uint8_t key[32],
                        const uint8_t header[24]) {
    uint8_t *record = state->opaque;
    chacha20_state scratch;
    uint8_t subkey[32];
    hchacha20_with(&scratch, key, header, subkey);
    std::memcpy(record + key_at, subkey, 32);
    secure_wipe(subkey, sizeof subkey);
    std::memcpy(record + inonce_at, header + 16, 8);
    std::memset(record + inonce_at + 8, 0, SECRETSTREAM_STATEBYTES - inonce_at - 8);
    secretstream_set_counter(state, 1);
}

// (k || inonce) XOR the first 40 bytes of block 0 under k and the nonce.
void secretstream_rekey_now(secretstream_state *state) {
    uint8_t *record = state->opaque;
    chacha20_state cipher;
    chacha20_set_up(&cipher, record + key_at, record + counter_at, 12, 0);
    uint8_t next[40];
    std::memcpy(next, record + key_at, 32);
    std::memcpy(next + 32, record + inonce_at, 8);
    (void)chacha20_encrypt(&cipher, next, next, sizeof next);
    std::memcpy(record + key_at, next, 32);
    std::memcpy(record + inonce_at, next + 32, 8);
    secure_wipe(next, sizeof next);
    secure_wipe(&cipher, sizeof cipher);
    secretstream_set_counter(state, 1);
}

void secretstream_push_message(secretstream_state *state, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *ad, size_t ad_len, uint8_t tag) {
    stream_work work;
    poly1305_state mac;
    begin(&work, &mac, state->opaque);
    uint8_t *block = work.first + 64;
    block[0] ^= tag;
    mac_head(&mac, block, ad, ad_len);
    out[0] = block[0];
    uint8_t *c = out + 1;
    for (size_t done = 0; done < len; done += chunk_size) {
        const size_t n = len - done < chunk_size ? len - done : chunk_size;
        chacha20_xor_through_last_block(&work.cipher, in + done, c + done, n);
        poly1305_blocks(&mac, c + done, n / 16);
    }
    mac_tail(&mac, c, len, ad_len, c + len);
    secure_wipe_stack<secretstream_mac_stack_wipe>();
    secure_wipe(&work, sizeof work);
    advance(state, c + len, tag);
}

int secretstream_pull_message(secretstream_state *state, uint8_t *out, uint8_t *tag,
                              const uint8_t *in, size_t in_len, const uint8_t *ad, size_t ad_len) {
    const size_t len = in_len - SECRETSTREAM_ABYTES;
    // Each byte of in is read once, into memory of ours or out, and the MAC
    // and the decryption read that copy: a writer racing the call cannot
    // have bytes decrypted that were not the ones authenticated.
    uint8_t received[16];
    std::memcpy(received, in + 1 + len, 16);
    stream_work work;
    poly1305_state mac;
    begin(&work, &mac, state->opaque);
    uint8_t *block = work.first + 64;
    const uint8_t tag_byte = uint8_t(block[0] ^ in[0]);
    block[0] = uint8_t(block[0] ^ tag_byte); // the byte as received
    mac_head(&mac, block, ad, ad_len);
    for (size_t done = 0; done < len; done += chunk_size) {
        const size_t n = len - done < chunk_size ? len - done : chunk_size;
        std::memcpy(out + done, in + 1 + done, n);
        poly1305_blocks(&mac, out + done, n / 16);
    }
    uint8_t expected[16];
    mac_tail(&mac, out, len, ad_len, expected);
    secure_wipe_stack<secretstream_mac_stack_wipe>();
    // The verdict is the one value derived from the key that may decide a
    // branch: it is what the caller learns anyway.
    const bool good = poly1305_tags_equal(expected, received);
    secure_wipe(expected, sizeof expected);
    if (good) {
        if (len != 0) chacha20_xor_through_last_block(&work.cipher, out, out, len);
        *tag = tag_byte;
        advance(state, received, tag_byte);
    } else if (len != 0) {
        secure_wipe(out, len);
    }
    secure_wipe(&work, sizeof work);
    return good ? int(CHACHA20_OK) : int(CHACHA20_E_AUTHENTICATION);
}
