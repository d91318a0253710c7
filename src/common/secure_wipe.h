// Zeroing that the optimiser may not drop as a dead store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void secure_wipe(void *p, size_t n) {
#if defined(__GNUC__)
    std::memset(p, 0, n);
    // The buffer escapes to an opaque asm that may read all memory, so the
    // memset above must really happen.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--) *v++ = 0;
#endif
}

// Overwrites `bytes` of stack just below the caller's frame, where the frames
// of the calls it has just returned from lay. It reaches what the compiler
// stored there of its own accord, whole vector registers of keystream spilled
// among them, which no wipe of a named buffer can. Frames are the compiler's
// choice: the stack-wipe test fails if a call's remains reach deeper.
//
// Plain stores, 64 bytes between barriers (which keep the compiler from
// making a memset of them): for a few hundred bytes the string store that
// memset gives costs more to start than the stores themselves.
template <size_t bytes> [[gnu::noinline]] void secure_wipe_stack() {
    static_assert(bytes % 64 == 0, "whole 64-byte lines");
    uint64_t below[bytes / 8];
    for (size_t i = 0; i < bytes / 8; i += 8) {
        for (size_t k = 0; k < 8; ++k) below[i + k] = 0;
        __asm__ __volatile__("" : : "r"(below) : "memory");
    }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(_M_X64))
// The same with 64-byte stores of a zeroed zmm16, an eighth of the stores,
// for the paths that run only where AVX-512 does (the 32-block kernel, the
// AEAD's one-pass kernel). Unaligned: Win64 keeps the stack 16-byte aligned
// only. zmm16 is no callee-saved register on Win64 or System V.
template <size_t bytes>
[[gnu::noinline]] __attribute__((target("avx512f"))) void secure_zmm_wipe_stack() {
    static_assert(bytes % 64 == 0, "whole 64-byte lines");
    unsigned char below[bytes];
    __asm__ __volatile__("vpxord %%zmm16, %%zmm16, %%zmm16" : : : "xmm16");
    for (size_t i = 0; i < sizeof below; i += 64)
        __asm__ __volatile__("vmovdqu64 %%zmm16, %0"
                             : "=m"(*reinterpret_cast<unsigned char(*)[64]>(below + i))
                             :
                             : "memory");
}
#endif
