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
