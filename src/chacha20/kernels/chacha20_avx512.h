// The AVX-512 intrinsics kernels' common ground: the instruction sets they
// ask for (none in the portable SIMDe build, common/avx512_intrinsics.h),
// and the few intrinsics SIMDe lacks, each wrapped by an equivalent.
#pragma once

#include "chacha20_kernels.h"
#include "common/avx512_intrinsics.h"

#if CHACHA20_X86_KERNELS

#if CHACHA20_AVX512_PORTABLE
// Portable code: no instruction set to ask for.
#define CHACHA20_AVX512
#define CHACHA20_AVX512_INLINE __attribute__((always_inline)) inline
#else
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
