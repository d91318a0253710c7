// Poly1305's secrets for the tests that search for them (the stack scan, the
// register scan), from a plain rendering of its arithmetic: r clamped, s,
// r1 + r1 / 4, the powers of r the vector path keeps, the accumulator after
// the last block. Values mod 2^130 - 5 that the library keeps partly reduced
// are given in both forms, v and v + p, as 64-bit limbs and as 26-bit digits.
// `Secrets` takes add(name, bytes) and add_word(word, name).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "hex.h"

namespace poly1305_secrets {

// A value below 2^131 as five 26-bit digits, the top one wider.
using Digits = std::array<uint64_t, 5>;

constexpr uint64_t digit_mask = (uint64_t(1) << 26) - 1;
constexpr Digits p_digits = {digit_mask - 4, digit_mask, digit_mask, digit_mask, digit_mask};

inline Digits carried(Digits d) {
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 4; ++i) d[i + 1] += d[i] >> 26, d[i] &= digit_mask;
        d[0] += 5 * (d[4] >> 26), d[4] &= digit_mask;
    }
    return d;
}

// d mod p in full, from a carried d.
inline Digits reduced(Digits d) {
    for (size_t i = 0; i < 4; ++i) d[i + 1] += d[i] >> 26, d[i] &= digit_mask;
    Digits g = d;
    g[0] += 5;
    for (size_t i = 0; i < 4; ++i) g[i + 1] += g[i] >> 26, g[i] &= digit_mask;
    if (g[4] >> 26) { // d + 5 >= 2^130: d - p = d + 5 - 2^130
        g[4] &= digit_mask;
        return g;
    }
    return d;
}

inline Digits times(const Digits &a, const Digits &b) {
    Digits d{};
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j) d[(i + j) % 5] += a[i] * b[j] * (i + j >= 5 ? 5 : 1);
    return reduced(carried(d));
}

inline Digits plus(const Digits &a, const Digits &b) {
    Digits d;
    for (size_t i = 0; i < 5; ++i) d[i] = a[i] + b[i];
    return d;
}

// Up to 17 little-endian bytes.
inline Digits from_bytes(const uint8_t *p, size_t n) {
    uint8_t b[24] = {};
    std::memcpy(b, p, n);
    Digits d;
    for (size_t i = 0; i < 5; ++i) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v |= uint64_t(b[(26 * i) / 8 + k]) << (8 * k);
        d[i] = (v >> ((26 * i) % 8)) & (i == 4 ? ~uint64_t(0) >> 2 : digit_mask);
    }
    return d;
}

// The value of carried digits below 2^131 as 64-bit limbs.
inline std::array<uint64_t, 3> limbs64(const Digits &d) {
    return {d[0] | d[1] << 26 | d[2] << 52, d[2] >> 12 | d[3] << 14 | d[4] << 40, d[4] >> 24};
}

template <class Secrets> void add_limb(Secrets &secrets, uint64_t limb, const std::string &name) {
    secrets.add_word(uint32_t(limb), name + ", low half");
    secrets.add_word(uint32_t(limb >> 32), name + ", high half");
}

// A value mod p as the library may hold it: v or v + p, in 64-bit limbs or
// 26-bit digits, the digits also times 5 (the vector path's s).
template <class Secrets>
void add_value(Secrets &secrets, const Digits &v, const std::string &name) {
    for (const bool above : {false, true}) {
        const Digits d = above ? plus(v, p_digits) : v;
        const std::string form = name + (above ? " + p" : "");
        Digits c = d;
        for (size_t i = 0; i < 4; ++i) c[i + 1] += c[i] >> 26, c[i] &= digit_mask;
        const auto l = limbs64(c);
        for (size_t i = 0; i < 3; ++i)
            add_limb(secrets, l[i], form + ", limb " + std::to_string(i));
        for (size_t i = 0; i < 5; ++i) {
            secrets.add_word(uint32_t(c[i]), form + ", digit " + std::to_string(i));
            secrets.add_word(uint32_t(5 * c[i]), form + ", 5 times digit " + std::to_string(i));
        }
        // The IFMA path's 44-bit limbs, and 20 times them (its s): their low
        // 32 bits, as the top 12 of a limb would match too much by chance.
        const uint64_t mask44 = (uint64_t(1) << 44) - 1;
        const uint64_t l44[3] = {l[0] & mask44, (l[0] >> 44 | l[1] << 20) & mask44,
                                 l[1] >> 24 | l[2] << 40};
        for (size_t i = 0; i < 3; ++i) {
            secrets.add_word(uint32_t(l44[i]), form + ", 44-bit limb " + std::to_string(i));
            secrets.add_word(uint32_t(20 * l44[i]),
                             form + ", 20 times 44-bit limb " + std::to_string(i));
        }
    }
}

// Poly1305's secrets for one-time key `otk` (r || s) over `input`, a last
// partial block padded as RFC 8439's section 2.5 pads it; returns the tag,
// so that the caller can hold this rendering to the library's.
template <class Secrets>
Bytes add_poly1305_over(Secrets &secrets, const Bytes &otk, const Bytes &input) {
    Bytes clamped(otk.begin(), otk.begin() + 32);
    static const uint8_t clamp[16] = {0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f,
                                      0xfc, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f};
    for (size_t i = 0; i < 16; ++i) clamped[i] &= clamp[i];
    secrets.add("clamped r || s", clamped);
    uint64_t r[2], s[2];
    std::memcpy(r, clamped.data(), 16);
    std::memcpy(s, clamped.data() + 16, 16);
    if constexpr (std::endian::native == std::endian::big)
        for (uint64_t *v : {&r[0], &r[1], &s[0], &s[1]}) *v = __builtin_bswap64(*v);
    add_limb(secrets, r[0], "r0");
    add_limb(secrets, r[1], "r1");
    add_limb(secrets, r[1] + (r[1] >> 2), "r1 + r1 / 4");
    add_limb(secrets, s[0], "s0");
    add_limb(secrets, s[1], "s1");

    const Digits r1 = from_bytes(clamped.data(), 16);
    Digits power = r1;
    // The AVX2 path keeps r..r^4 and r^8, the IFMA path r..r^16.
    for (int k = 1; k <= 16; ++k) {
        if (k != 1) power = times(power, r1);
        add_value(secrets, power, "r^" + std::to_string(k));
    }

    Digits h{};
    for (size_t at = 0; at < input.size(); at += 16) {
        const size_t n = std::min<size_t>(16, input.size() - at);
        uint8_t block[17] = {};
        std::memcpy(block, input.data() + at, n);
        block[n] = 1; // the 2^128 bit of a whole block, or the pad's 1 byte
        h = times(carried(plus(h, from_bytes(block, 17))), r1);
    }
    add_value(secrets, h, "accumulator h after the last block");

    const auto l = limbs64(h);
    __extension__ typedef unsigned __int128 u128;
    const u128 sum = (u128(l[1]) << 64 | l[0]) + (u128(s[1]) << 64 | s[0]);
    Bytes tag(16);
    for (size_t i = 0; i < 16; ++i) tag[i] = uint8_t(sum >> (8 * i));
    return tag;
}

inline void append_le64(Bytes &out, uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

// Over the AEAD's MAC input: AAD and ciphertext each padded to 16 bytes,
// then their lengths.
template <class Secrets>
Bytes add_poly1305(Secrets &secrets, const Bytes &otk, const Bytes &aad, const Bytes &ct) {
    Bytes input = aad;
    input.resize((aad.size() + 15) / 16 * 16);
    input.insert(input.end(), ct.begin(), ct.end());
    input.resize((input.size() + 15) / 16 * 16);
    append_le64(input, aad.size());
    append_le64(input, ct.size());
    return add_poly1305_over(secrets, otk, input);
}

} // namespace poly1305_secrets
