// Byte copies that keep the module's needs of the C library as they are.
// x86-64 glibc versions memcpy at GLIBC_2.14, which would raise the glibc the
// module needs (see cmake/wheel_platform.py); memmove is at GLIBC_2.2.5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// A few bytes (a partial block), byte by byte. Not memcpy: a copy of unknown
// length becomes a call, for the reason above; the empty asm keeps the
// compiler from turning the loop back into that call.
inline void copy_short(uint8_t *out, const uint8_t *in, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = in[i];
#if defined(__GNUC__)
        __asm__ __volatile__("");
#endif
    }
}

// A copy of n bytes by the C library's fast copy: memmove, not memcpy; the
// empty asm hides that the two cannot overlap, which would let the compiler
// call memcpy all the same.
inline void copy_bytes(uint8_t *to, const uint8_t *from, size_t n) {
    __asm__("" : "+r"(to));
    std::memmove(to, from, n);
}
