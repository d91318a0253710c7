// Little-endian conversions between bytes and 32-bit words, one byte at a
// time: correct on any byte order and at any alignment.
#pragma once

#include <bit>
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
