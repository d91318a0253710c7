// Little-endian conversions between bytes and 32- or 64-bit words, one byte
// at a time or, where the machine is little-endian, by a copy of the word's
// own representation: correct on any byte order and at any alignment.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t load32_le(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32_le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// n words as 4n little-endian bytes. On a little-endian machine that is the
// words' own representation, copied in one go; elsewhere byte by byte.
inline void store32_le_words(uint8_t *p, const uint32_t *words, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, words, 4 * n);
    } else {
        for (size_t i = 0; i < n; ++i) store32_le(p + 4 * i, words[i]);
    }
}

// One load on a little-endian machine, byte by byte elsewhere.
inline uint64_t load64_le(const uint8_t *p) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

inline void store64_le(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
