// A plain rendering of the ChaCha20 block function of RFC 8439 (section 2.3),
// written for the tests, so that they can compute keystream and the permuted
// words of any block without the library's code. It favours being obviously
// right over speed.
#pragma once

#include <array>
#include <cstdint>

#include "hex.h"

namespace reference {

using Words = std::array<uint32_t, 16>;

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The input block: constants, key, then the counter words (two with an 8-byte
// nonce, one with a 12-byte nonce, none with the 16 input bytes of HChaCha20)
// and the nonce.
inline Words input_block(const Bytes &key, const Bytes &nonce, uint64_t block) {
    Words w{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (size_t i = 0; i < 8; ++i) w[4 + i] = le32(key.data() + 4 * i);
    const size_t first_nonce_word = 16 - nonce.size() / 4;
    if (first_nonce_word > 12) w[12] = uint32_t(block);
    if (first_nonce_word > 13) w[13] = uint32_t(block >> 32);
    for (size_t i = first_nonce_word; i < 16; ++i)
        w[i] = le32(nonce.data() + 4 * (i - first_nonce_word));
    return w;
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter_round(Words &x, int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
}

// The state after the 20 rounds, before the input is added back.
inline Words permuted(const Words &input) {
    Words x = input;
    for (int i = 0; i < 10; ++i) {
        quarter_round(x, 0, 4, 8, 12), quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14), quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15), quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13), quarter_round(x, 3, 4, 9, 14);
    }
    return x;
}

// The keystream words: permuted plus input.
inline Words keystream_words(const Words &input) {
    Words x = permuted(input);
    for (size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

// Words as bytes, first byte least significant.
inline Bytes serialised(const Words &w) {
    Bytes out;
    for (const uint32_t v : w)
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    return out;
}

// len keystream bytes from byte `offset` of block `block` on.
inline Bytes keystream(const Bytes &key, const Bytes &nonce, uint64_t block, uint32_t offset,
                       size_t len) {
    Bytes out;
    for (; out.size() < len + offset; ++block) {
        const Bytes b = serialised(keystream_words(input_block(key, nonce, block)));
        out.insert(out.end(), b.begin(), b.end());
    }
    return Bytes(out.begin() + offset, out.begin() + long(offset + len));
}

} // namespace reference
