// A plain big-integer model of Poly1305's arithmetic for tests: numbers up
// to 2^384 in 32-bit words, schoolbook products and reduction mod
// p = 2^130 - 5 by subtraction of shifted p. Nothing is shared with the
// library's radix 2^64 or 26-bit code, so a carry that the library drops
// shows up as a difference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct big {
    std::array<uint32_t, 12> w{}; // least significant first
};

inline big big_of(uint64_t v) {
    big x;
    x.w[0] = uint32_t(v), x.w[1] = uint32_t(v >> 32);
    return x;
}

inline big big_add(const big &a, const big &b) {
    big r;
    uint64_t carry = 0;
    for (size_t i = 0; i < r.w.size(); ++i) {
        carry += uint64_t(a.w[i]) + b.w[i];
        r.w[i] = uint32_t(carry), carry >>= 32;
    }
    return r;
}

inline big big_mul(const big &a, const big &b) {
    big r;
    for (size_t i = 0; i < r.w.size(); ++i) {
        uint64_t carry = 0;
        for (size_t j = 0; i + j < r.w.size(); ++j) {
            carry += uint64_t(a.w[i]) * b.w[j] + r.w[i + j];
            r.w[i + j] = uint32_t(carry), carry >>= 32;
        }
    }
    return r;
}

// x * 2^n, for n below 352.
inline big big_shl(const big &x, unsigned n) {
    big r;
    for (size_t i = r.w.size(); i-- > 0;) {
        const size_t from = i - n / 32;
        if (i < n / 32) break;
        uint64_t v = uint64_t(x.w[from]) << (n % 32);
        if (n % 32 != 0 && from > 0) v |= x.w[from - 1] >> (32 - n % 32);
        r.w[i] = uint32_t(v);
    }
    return r;
}

inline int big_cmp(const big &a, const big &b) {
    for (size_t i = a.w.size(); i-- > 0;)
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

inline bool operator==(const big &a, const big &b) { return big_cmp(a, b) == 0; }

inline big big_sub(const big &a, const big &b) { // a >= b
    big r;
    int64_t borrow = 0;
    for (size_t i = 0; i < r.w.size(); ++i) {
        const int64_t d = int64_t(a.w[i]) - b.w[i] - borrow;
        r.w[i] = uint32_t(d), borrow = d < 0;
    }
    return r;
}

inline big poly1305_p() { return big_sub(big_shl(big_of(1), 130), big_of(5)); }

inline big big_mod_p(big x) {
    const big p = poly1305_p();
    for (unsigned shift = 250; shift-- > 0;) {
        const big q = big_shl(p, shift);
        if (big_cmp(x, q) >= 0) x = big_sub(x, q);
    }
    return x;
}

// sum of limbs[i] * 2^(bits * i)
inline big big_of_limbs(const uint64_t *limbs, size_t n, unsigned bits) {
    big x;
    for (size_t i = n; i-- > 0;) x = big_add(big_shl(x, bits), big_of(limbs[i]));
    return x;
}

inline big big_of_le(const uint8_t *bytes, size_t n) {
    big x;
    for (size_t i = n; i-- > 0;) x = big_add(big_shl(x, 8), big_of(bytes[i]));
    return x;
}

// The low 16 bytes, little-endian: a tag.
inline std::array<uint8_t, 16> big_low16(const big &x) {
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) out[i] = uint8_t(x.w[i / 4] >> (8 * (i % 4)));
    return out;
}

// The tag of RFC 8439, section 2.5, in the model.
inline std::array<uint8_t, 16> model_poly1305(const uint8_t key[32], const uint8_t *msg,
                                              size_t len) {
    uint8_t r_bytes[16];
    for (int i = 0; i < 16; ++i) r_bytes[i] = key[i];
    for (int i : {3, 7, 11, 15}) r_bytes[i] &= 15;
    for (int i : {4, 8, 12}) r_bytes[i] &= 252;
    const big r = big_of_le(r_bytes, 16);
    big h;
    for (size_t done = 0; done < len; done += 16) {
        const size_t n = len - done < 16 ? len - done : 16;
        const big m = big_add(big_of_le(msg + done, n), big_shl(big_of(1), unsigned(8 * n)));
        h = big_mod_p(big_mul(big_add(h, m), r));
    }
    return big_low16(big_add(h, big_of_le(key + 16, 16)));
}
