// RFC 8439, sections 2.1 to 2.4, as its pseudocode reads.
#include "plain_chacha20.h"

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
// For example, rotl(0x80000001, 4) is 0x18.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Built from single bytes, so neither alignment nor the host's byte order matters: 01 02 03 04
// gives 0x04030201.
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void quarter_round(uint32_t *s, int a, int b, int c, int d) {
    s[a] += s[b], s[d] ^= s[a], s[d] = rotl(s[d], 16);
    s[c] += s[d], s[b] ^= s[c], s[b] = rotl(s[b], 12);
    s[a] += s[b], s[d] ^= s[a], s[d] = rotl(s[d], 8);
    s[c] += s[d], s[b] ^= s[c], s[b] = rotl(s[b], 7);
}

// Four columns, then four diagonals: two rounds, so the ten calls in chacha20_block make twenty.
void inner_block(uint32_t *s) {
    quarter_round(s, 0, 4, 8, 12);
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
}

void chacha20_block(const uint8_t key[32], const uint8_t *nonce, size_t nonce_len, uint64_t counter,
                    uint8_t out[64]) {
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = le32(key + 4 * i);
    state[12] = uint32_t(counter);
    // With 8 nonce bytes the counter fills two words: 0x100000002 gives state[12] = 2 and
    // state[13] = 1. Otherwise its upper half is dropped.
    if (nonce_len == 8) {
        state[13] = uint32_t(counter >> 32);
        state[14] = le32(nonce), state[15] = le32(nonce + 4);
    } else {
        for (int i = 0; i < 3; ++i) state[13 + i] = le32(nonce + 4 * i);
    }
    uint32_t working[16];
    for (int i = 0; i < 16; ++i) working[i] = state[i];
    for (int i = 0; i < 10; ++i) inner_block(working);
    // Adding the starting state back keeps the rounds from simply being run in reverse.
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = state[i] + working[i];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(v >> (8 * b));
    }
}

} // namespace

void plain_chacha20_xor(const uint8_t key[32], const uint8_t *nonce, size_t nonce_len,
                        uint64_t counter, const uint8_t *in, uint8_t *out, size_t len) {
    uint8_t key_stream[64];
    for (size_t j = 0; j < len; j += 64, ++counter) {
        chacha20_block(key, nonce, nonce_len, counter, key_stream);
        // The last block may be partial: 100 bytes take 64, then 36.
        const size_t n = len - j < 64 ? len - j : 64;
        for (size_t i = 0; i < n; ++i) out[j + i] = in[j + i] ^ key_stream[i];
    }
}
