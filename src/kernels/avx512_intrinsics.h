// The AVX-512 intrinsics the kernels use, natively or, in the build that
// tests their logic on processors without AVX-512, from SIMDe. The few that
// SIMDe lacks are wrapped here.
#pragma once

// GCC 12 sees the undefined first operand of its own AVX-512 intrinsics as
// uninitialised. The warning is raised at the intrinsics' definitions, so it
// is off from here on in the kernel file that includes this first.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdint>

// pshufd on each 128-bit lane of a zmm register.
template <int imm>
__attribute__((target("avx512f"), always_inline)) inline __m512i
chacha20_mm512_shuffle_epi32(__m512i v) {
    return _mm512_shuffle_epi32(v, static_cast<_MM_PERM_ENUM>(imm));
}

// v plus 0, 1, 2, 3 in the low 64-bit word of its lanes 0 to 3: the counters
// of four blocks in row layout. The offsets are a memory operand at each use:
// held in a register instead, GCC 12 keeps them on the stack across the
// rounds, as aligned zmm stores that the Windows build must not have.
__attribute__((target("avx512f"), always_inline)) inline __m512i
chacha20_mm512_add_lane_index_epi64(__m512i v) {
    alignas(64) static constexpr uint64_t lane_index[8] = {0, 0, 1, 0, 2, 0, 3, 0};
    __m512i sum;
    __asm__("vpaddq %1, %2, %0" : "=v"(sum) : "m"(lane_index), "v"(v));
    return sum;
}
