// The ChaCha20 rounds on sixteen words in general registers (RFC 8439,
// section 2.3): the block function's, and the scalar key block that the
// AEAD's one-pass kernels compute beside their vector rounds.
#pragma once

#include <cstdint>

// Sixteen named words rather than an array, so that the rounds stay in
// registers as far as there are enough.
struct chacha20_words {
    uint32_t x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15;
};

inline chacha20_words chacha20_words_of(const uint32_t input[16]) {
    return {input[0], input[1], input[2],  input[3],  input[4],  input[5],  input[6],  input[7],
            input[8], input[9], input[10], input[11], input[12], input[13], input[14], input[15]};
}

[[gnu::always_inline]] inline uint32_t chacha20_rotl32(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

// RFC 8439, section 2.1, on the four disjoint quadruples (a_i, b_i, c_i,
// d_i) of a column or diagonal round at once. The four quarter rounds share
// no word, so doing them step by step side by side gives the same words as
// one after the other, and keeps four independent chains of work in flight.
[[gnu::always_inline]] inline void chacha20_quarter_rounds(uint32_t &a0, uint32_t &b0, uint32_t &c0,
                                                           uint32_t &d0, uint32_t &a1, uint32_t &b1,
                                                           uint32_t &c1, uint32_t &d1, uint32_t &a2,
                                                           uint32_t &b2, uint32_t &c2, uint32_t &d2,
                                                           uint32_t &a3, uint32_t &b3, uint32_t &c3,
                                                           uint32_t &d3) {
    a0 += b0, a1 += b1, a2 += b2, a3 += b3;
    d0 ^= a0, d1 ^= a1, d2 ^= a2, d3 ^= a3;
    d0 = chacha20_rotl32(d0, 16), d1 = chacha20_rotl32(d1, 16);
    d2 = chacha20_rotl32(d2, 16), d3 = chacha20_rotl32(d3, 16);
    c0 += d0, c1 += d1, c2 += d2, c3 += d3;
    b0 ^= c0, b1 ^= c1, b2 ^= c2, b3 ^= c3;
    b0 = chacha20_rotl32(b0, 12), b1 = chacha20_rotl32(b1, 12);
    b2 = chacha20_rotl32(b2, 12), b3 = chacha20_rotl32(b3, 12);
    a0 += b0, a1 += b1, a2 += b2, a3 += b3;
    d0 ^= a0, d1 ^= a1, d2 ^= a2, d3 ^= a3;
    d0 = chacha20_rotl32(d0, 8), d1 = chacha20_rotl32(d1, 8);
    d2 = chacha20_rotl32(d2, 8), d3 = chacha20_rotl32(d3, 8);
    c0 += d0, c1 += d1, c2 += d2, c3 += d3;
    b0 ^= c0, b1 ^= c1, b2 ^= c2, b3 ^= c3;
    b0 = chacha20_rotl32(b0, 7), b1 = chacha20_rotl32(b1, 7);
    b2 = chacha20_rotl32(b2, 7), b3 = chacha20_rotl32(b3, 7);
}

// Always inlined: a call would take the words out of registers. A column
// round (0, 4, 8, 12) .. (3, 7, 11, 15), then a diagonal round
// (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14).
[[gnu::always_inline]] inline void chacha20_double_round(chacha20_words &w) {
    chacha20_quarter_rounds(w.x0, w.x4, w.x8, w.x12, w.x1, w.x5, w.x9, w.x13, w.x2, w.x6, w.x10,
                            w.x14, w.x3, w.x7, w.x11, w.x15);
    chacha20_quarter_rounds(w.x0, w.x5, w.x10, w.x15, w.x1, w.x6, w.x11, w.x12, w.x2, w.x7, w.x8,
                            w.x13, w.x3, w.x4, w.x9, w.x14);
}
