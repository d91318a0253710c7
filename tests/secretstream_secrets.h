// The secretstream's secrets for the tests that search for them (the stack
// scan, the register scan), rendered from reference_chacha20.h and
// poly1305_secrets.h without the library's code: the stream key that init
// derives, every block a message or a rekey runs, the MAC's secrets, and the
// key and inonce a rekey makes. `Secrets` takes add(name, bytes),
// add_word(word, name) and add_blocks(key, nonce, first, count, label).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hex.h"
#include "poly1305_secrets.h"
#include "reference_chacha20.h"

namespace secretstream_secrets {

// The stream key k, HChaCha20 of the key and the header's first 16 bytes
// (draft-irtf-cfrg-xchacha, section 2.2): its words 0..3 and 12..15.
template <class Secrets>
Bytes add_stream_key(Secrets &secrets, const Bytes &key, const Bytes &header) {
    const Bytes input(header.begin(), header.begin() + 16);
    secrets.add_blocks(key, input, 0, 1, "HChaCha20's ");
    const Bytes all =
        reference::serialised(reference::permuted(reference::input_block(key, input, 0)));
    Bytes k(all.begin(), all.begin() + 16);
    k.insert(k.end(), all.begin() + 48, all.end());
    secrets.add("stream key", k);
    return k;
}

// The 12-byte nonce of the first message after init: the counter 1, then the
// inonce, the header's last 8 bytes.
inline Bytes first_nonce(const Bytes &header) {
    Bytes nonce = {1, 0, 0, 0};
    nonce.insert(nonce.end(), header.begin() + 16, header.end());
    return nonce;
}

// A rekey under k and nonce (counter || inonce): block 0's words, and the
// new k || inonce, the old XOR block 0's first 40 bytes, which it returns.
template <class Secrets>
Bytes add_rekey(Secrets &secrets, const Bytes &k, const Bytes &nonce, const std::string &label) {
    secrets.add_blocks(k, nonce, 0, 1, label);
    Bytes rekeyed = k;
    rekeyed.insert(rekeyed.end(), nonce.begin() + 4, nonce.end());
    const Bytes stream = reference::keystream(k, nonce, 0, 0, 40);
    for (size_t i = 0; i < 40; ++i) rekeyed[i] ^= stream[i];
    secrets.add(label + "new stream key and inonce", rekeyed);
    return rekeyed;
}

// The MAC of a message under k and nonce, over its encrypted tag byte and
// ciphertext c as they are sent or received (pull computes it so before it
// compares), with its Poly1305 secrets: block 0 keys Poly1305, block 1 with
// the encrypted tag byte as its byte 0 is MACed after ad.
template <class Secrets>
Bytes add_mac(Secrets &secrets, const Bytes &k, const Bytes &nonce, uint8_t tag_byte,
              const Bytes &c, const Bytes &ad) {
    const Bytes otk = reference::keystream(k, nonce, 0, 0, 32);
    Bytes block = reference::keystream(k, nonce, 1, 0, 64);
    block[0] = tag_byte;
    // libsodium's MAC input: its padding after c is c.size() % 16 bytes.
    Bytes mac_input = ad;
    mac_input.resize((ad.size() + 15) / 16 * 16);
    mac_input.insert(mac_input.end(), block.begin(), block.end());
    mac_input.insert(mac_input.end(), c.begin(), c.end());
    mac_input.resize(mac_input.size() + c.size() % 16);
    poly1305_secrets::append_le64(mac_input, ad.size());
    poly1305_secrets::append_le64(mac_input, 64 + c.size());
    return poly1305_secrets::add_poly1305_over(secrets, otk, mac_input);
}

// One message pushed under k and nonce: block 1 encrypts the tag byte, the
// message runs from block 2, and the MAC follows (add_mac); a REKEY tag then
// rekeys under the counter stepped and the inonce XOR the MAC's first 8
// bytes. Returns what push writes: tag byte, ciphertext, MAC.
template <class Secrets>
Bytes add_message(Secrets &secrets, const Bytes &k, const Bytes &nonce, const Bytes &pt,
                  const Bytes &ad, uint8_t tag) {
    const size_t len = pt.size();
    secrets.add_blocks(k, nonce, 0, (len + 63) / 64 + 2);
    const Bytes block = reference::keystream(k, nonce, 1, 0, 64);
    Bytes c = reference::keystream(k, nonce, 2, 0, len);
    for (size_t i = 0; i < len; ++i) c[i] ^= pt[i];
    const Bytes mac = add_mac(secrets, k, nonce, uint8_t(block[0] ^ tag), c, ad);
    if (tag & 2) { // SECRETSTREAM_TAG_REKEY, set in FINAL too
        const uint32_t counter = reference::le32(nonce.data()) + 1;
        Bytes next;
        for (int i = 0; i < 4; ++i) next.push_back(uint8_t(counter >> (8 * i)));
        for (size_t i = 0; i < 8; ++i) next.push_back(uint8_t(nonce[4 + i] ^ mac[i]));
        (void)add_rekey(secrets, k, next, "rekey's ");
    }
    Bytes pushed(1 + len + 16, uint8_t(block[0] ^ tag));
    std::copy(c.begin(), c.end(), pushed.begin() + 1);
    std::copy(mac.begin(), mac.end(), pushed.begin() + 1 + ptrdiff_t(len));
    return pushed;
}

} // namespace secretstream_secrets
