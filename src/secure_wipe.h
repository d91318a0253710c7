// Zeroing that the optimiser may not drop as a dead store.
#pragma once

#include <cstddef>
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
template <size_t bytes> [[gnu::noinline]] void secure_wipe_stack() {
    unsigned char below[bytes];
    secure_wipe(below, sizeof below);
}
