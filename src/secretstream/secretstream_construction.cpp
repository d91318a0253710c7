// libsodium's crypto_secretstream_xchacha20poly1305. The record is the key k
// (bytes 0..31) and the 12-byte nonce counter || inonce (32..35, 36..43,
// the counter little-endian), then 8 bytes kept zero, as libsodium lays it
// out. Each message: block 0 of ChaCha20 (RFC 8439, section 2.4) under k and
// the nonce keys Poly1305, block 1 encrypts the tag byte in a block of
// zeros, and the message runs from block 2.
#include "secretstream_construction.h"

#include <cstring>

#include "chacha20/chacha20_state.h"
#include "common/copy_bytes.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"
#include "common/xor_bytes.h"
#include "poly1305/poly1305.h"

namespace {

constexpr size_t key_at = 0, counter_at = 32, inonce_at = 36;

// As the AEAD's general path (aead_construction.h): a message up to this long
// takes its keystream from the call that makes blocks 0 and 1, eight blocks
// in all; a longer one goes a chunk at a time (aead_chunk_size), the MAC one
// run (poly1305_run) over its whole 16-byte blocks, so that the vector lanes
// and the powers of r are set up once a message.
constexpr size_t short_max = aead_short_max - 64;

// The cipher context of a message and the keystream of its blocks 0 and 1,
// and of a short message after them.
struct stream_work {
    chacha20_state cipher;
    alignas(64) uint8_t stream[128 + short_max]; // whole cache lines for the kernels
};

// Blocks 0 and 1 into work->stream, and for a short message (len <=
// short_max) its keystream after them; the context left at the first block
// not yet used, and the MAC keyed from block 0. Returns whether the message
// is short.
bool begin(stream_work *work, poly1305_state *mac, const uint8_t *record, size_t len) {
    chacha20_state *cipher = &work->cipher;
    chacha20_set_up(cipher, record + key_at, record + counter_at, 12, 0);
    const bool short_message = len <= short_max;
    // Zeros to XOR the keystream into, by sizes the compiler knows.
    if (short_message) {
        std::memset(work->stream, 0, sizeof work->stream);
    } else {
        std::memset(work->stream, 0, 128);
    }
    const size_t n = short_message ? 128 + (len + 63) / 64 * 64 : 128;
    chacha20_xor_through_last_block(cipher, work->stream, work->stream, n);
    poly1305_init(mac, work->stream);
    return short_message;
}

// The work record as far as a message of len bytes used it, by sizes the
// compiler knows (a memset of a length it does not costs a call): the whole
// record for a short message, else the context and blocks 0 and 1.
void wipe_work(stream_work *work, size_t len) {
    if (len <= short_max) {
        secure_wipe(work, sizeof *work);
    } else {
        secure_wipe(&work->cipher, sizeof work->cipher);
        secure_wipe(work->stream, 128);
    }
}

// The MAC's input before the ciphertext: ad, zeros to a multiple of 16, and
// the 64-byte block whose byte 0 is the encrypted tag byte.
void mac_head(poly1305_state *mac, const uint8_t block[64], const uint8_t *ad, size_t ad_len) {
    poly1305_padded(mac, ad, ad_len);
    poly1305_blocks(mac, block, 4);
}

// The MAC's input after the ciphertext's whole 16-byte blocks: its last
// len % 16 bytes, `part`, as many zeros (libsodium's padding, (16 - 64 +
// len) & 15 bytes, which is not RFC 8439's), then ad_len and 64 + len, 8
// bytes each little-endian. The tag is written to tag.
void mac_tail(poly1305_state *mac, const uint8_t *part, size_t len, size_t ad_len,
              uint8_t tag[16]) {
    const size_t part_len = len % 16;
    uint8_t tail[48] = {};
    copy_short(tail, part, part_len); // part is NULL for no bytes
    const uint64_t total = 64 + uint64_t(len);
    for (size_t i = 0; i < 8; ++i) {
        tail[2 * part_len + i] = uint8_t(uint64_t(ad_len) >> (8 * i));
        tail[2 * part_len + 8 + i] = uint8_t(total >> (8 * i));
    }
    const size_t tail_len = 2 * part_len + 16;
    poly1305_blocks(mac, tail, tail_len / 16);
    poly1305_finish(mac, tail + tail_len / 16 * 16, tail_len % 16, tag);
}

// Whether the message goes through the AEAD's one-pass kernels.
bool one_pass(aead_path path, size_t len, size_t ad_len) {
    return path == aead_path::one_pass_avx512 ||
           (path == aead_path::chosen && aead_stream_one_pass_takes(len, ad_len));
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
                               size_t len, const uint8_t *ad, size_t ad_len, uint8_t tag,
                               aead_path path) {
    const uint8_t *record = state->opaque;
    uint8_t *c = out + 1;
    if (one_pass(path, len, ad_len)) {
        uint8_t tag_byte = tag;
        aead_stream_one_pass(false, record + key_at, record + counter_at, ad, ad_len, in, out, len,
                             &tag_byte, c + len);
    } else {
        stream_work work;
        poly1305_state mac;
        const bool short_message = begin(&work, &mac, record, len);
        uint8_t *block = work.stream + 64;
        block[0] ^= tag;
        mac_head(&mac, block, ad, ad_len);
        out[0] = block[0];
        const size_t whole = len - len % 16; // the MAC's blocks of ciphertext
        if (short_message) {
            xor_bytes(c, in, work.stream + 128, len);
            poly1305_blocks(&mac, c, whole / 16);
        } else {
            poly1305_run run;
            poly1305_run_begin(&run, &mac, whole);
            for (size_t done = 0; done < len; done += aead_chunk_size) {
                const size_t n = len - done < aead_chunk_size ? len - done : aead_chunk_size;
                chacha20_xor_through_last_block(&work.cipher, in + done, c + done, n);
                poly1305_run_padded(&run, c + done, n < whole - done ? n : whole - done);
            }
            poly1305_run_end(&run);
        }
        mac_tail(&mac, c + whole, len, ad_len, c + len);
        secure_wipe_stack<secretstream_mac_stack_wipe>();
        wipe_work(&work, len);
    }
    advance(state, c + len, tag);
}

namespace {

// The general path's pull: the tag byte to *tag_byte and the MAC that in
// should carry to expected.
void pull_general(const uint8_t *record, uint8_t *out, uint8_t *tag_byte, const uint8_t *in,
                  size_t len, const uint8_t *ad, size_t ad_len, uint8_t expected[16]) {
    stream_work work;
    poly1305_state mac;
    const bool short_message = begin(&work, &mac, record, len);
    uint8_t *block = work.stream + 64;
    *tag_byte = uint8_t(block[0] ^ in[0]);
    block[0] = in[0]; // the byte as received
    mac_head(&mac, block, ad, ad_len);
    const uint8_t *c = in + 1;
    const size_t whole = len - len % 16;
    alignas(64) uint8_t chunk[aead_chunk_size];
    size_t done = 0;
    {
        poly1305_run run; // the MAC's lanes and powers of r kept from chunk to chunk
        poly1305_run_begin(&run, &mac, whole);
        for (; done + aead_chunk_size < len; done += aead_chunk_size) {
            poly1305_run_padded_copy(&run, c + done, chunk, aead_chunk_size);
            chacha20_xor_through_last_block(&work.cipher, chunk, out + done, aead_chunk_size);
        }
        // The last chunk: its whole blocks to the MAC, its last len % 16
        // bytes copied apart for the tail.
        const size_t n = len - done;
        poly1305_run_padded_copy(&run, c + done, chunk, whole - done);
        copy_short(chunk + (whole - done), c + whole, len - whole);
        poly1305_run_end(&run);
        if (short_message) {
            xor_bytes(out, chunk, work.stream + 128, n);
        } else if (n != 0) {
            chacha20_xor_through_last_block(&work.cipher, chunk, out + done, n);
        }
    }
    mac_tail(&mac, chunk + (whole - done), len, ad_len, expected);
    secure_wipe_stack<secretstream_mac_stack_wipe>();
    wipe_work(&work, len);
    // chunk is left as it is: it holds ciphertext, which is public.
}

} // namespace

int secretstream_pull_message(secretstream_state *state, uint8_t *out, uint8_t *tag,
                              const uint8_t *in, size_t in_len, const uint8_t *ad, size_t ad_len,
                              aead_path path) {
    const size_t len = in_len - SECRETSTREAM_ABYTES;
    // Each byte of in is read once, as the AEAD's opening reads it: into
    // registers (the one-pass kernels) or a chunk at a time into a buffer of
    // this frame, MACed from there and decrypted from there into out. A
    // writer racing the call cannot have bytes decrypted that were not the
    // ones authenticated.
    uint8_t received[16];
    std::memcpy(received, in + 1 + len, 16);
    const uint8_t *record = state->opaque;
    uint8_t expected[16], tag_byte;
    if (one_pass(path, len, ad_len)) {
        aead_stream_one_pass(true, record + key_at, record + counter_at, ad, ad_len, in, out, len,
                             &tag_byte, expected);
    } else {
        pull_general(record, out, &tag_byte, in, len, ad, ad_len, expected);
    }
    // The verdict is the one value derived from the key that may decide a
    // branch: it is what the caller learns anyway.
    const bool good = poly1305_tags_equal(expected, received);
    secure_wipe(expected, sizeof expected);
    if (good) {
        *tag = tag_byte;
        advance(state, received, tag_byte);
    } else if (len != 0) {
        secure_wipe(out, len);
    }
    return good ? int(CHACHA20_OK) : int(CHACHA20_E_AUTHENTICATION);
}
