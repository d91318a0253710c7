// What the AVX-512 intrinsics kernels include instead of <immintrin.h>: the
// processor's own intrinsics, or, in a build with CHACHA20_AVX512_SIMDE, the
// same names from SIMDe, portable code that runs on any processor. That
// build tests the kernels' logic where no AVX-512 is at hand (nothing
// emulates it: neither qemu-user nor valgrind). The few intrinsics SIMDe
// lacks are wrapped below, each by an equivalent.
#pragma once

#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

// A kernel of inline assembly runs natively in every build; it defines
// CHACHA20_AVX512_NATIVE before including this.
#if CHACHA20_AVX512_SIMDE && !defined(CHACHA20_AVX512_NATIVE)
#define CHACHA20_AVX512_PORTABLE 1
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
// Portable code: no instruction set to ask for.
#define CHACHA20_AVX512
#define CHACHA20_AVX512_INLINE __attribute__((always_inline)) inline
#else
#define CHACHA20_AVX512_PORTABLE 0
// GCC 12's own AVX-512 intrinsics start some results from
// _mm512_undefined_epi32(), which -Wuninitialized and -Wmaybe-uninitialized
// report at -O2.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__) // a GCC warning only
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
// The instruction sets go on each function, not on the file, so nothing built
// here can run on a processor without them unless the dispatcher picked it.
// Helpers are always inlined into the kernel, so no vector value crosses a
// real call (Win64 does not keep the stack 64-byte aligned for spills).
#define CHACHA20_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw")))
#define CHACHA20_AVX512_INLINE                                                                     \
    __attribute__((target("avx512f,avx512vl,avx512bw"), always_inline)) inline
#endif

#include <cstddef>
#include <cstdint>

#include "common/secure_wipe.h"

// vpshufd on each 128-bit lane: `order` as for _mm512_shuffle_epi32.
template <int order> CHACHA20_AVX512_INLINE __m512i chacha20_shuffle_words(__m512i v) {
#if CHACHA20_AVX512_PORTABLE
    // The same move as a byte shuffle within each 128-bit lane.
    alignas(64) int8_t pattern[64];
    for (int i = 0; i < 64; ++i) {
        const int word = (order >> (2 * ((i % 16) / 4))) & 3;
        pattern[i] = int8_t(4 * word + i % 4);
    }
    return _mm512_shuffle_epi8(v, _mm512_load_si512(pattern));
#else
    return _mm512_shuffle_epi32(v, _MM_PERM_ENUM(order));
#endif
}

#if !CHACHA20_AVX512_PORTABLE
// Bits 0 .. n - 1 (n at most 64).
inline uint64_t chacha20_byte_mask(size_t n) { return n == 0 ? 0 : ~uint64_t(0) >> (64 - n); }
#endif

// The first n (at most 64) bytes at p, the others zero; reads nothing beyond
// them.
CHACHA20_AVX512_INLINE __m512i chacha20_load_bytes(const uint8_t *p, size_t n) {
#if CHACHA20_AVX512_PORTABLE
    alignas(64) uint8_t bytes[64] = {};
    for (size_t i = 0; i < n; ++i) bytes[i] = p[i];
    return _mm512_load_si512(bytes);
#else
    return _mm512_maskz_loadu_epi8(chacha20_byte_mask(n), p);
#endif
}

// Writes the first n (at most 64) bytes of v to p, nothing beyond them.
CHACHA20_AVX512_INLINE void chacha20_store_bytes(uint8_t *p, __m512i v, size_t n) {
#if CHACHA20_AVX512_PORTABLE
    alignas(64) uint8_t bytes[64];
    _mm512_store_si512(bytes, v);
    for (size_t i = 0; i < n; ++i) p[i] = bytes[i];
    secure_wipe(bytes, sizeof bytes);
#else
    _mm512_mask_storeu_epi8(p, chacha20_byte_mask(n), v);
#endif
}

#endif
