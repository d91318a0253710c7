// Clearing the vector registers at an export's end. The choice of width
// depends on the processor alone, never on data (cpu_features.h).
#include "call_used_registers.h"

#include "cpu_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(_M_X64))

// Naked: no prologue or epilogue of the compiler's, whose choices of
// registers the bodies would otherwise have to allow for. VEX- and
// EVEX-encoded writes of an xmm register zero the rest of its ymm and zmm;
// vzeroall zeroes zmm0-15 whole, vzeroupper all but their low 128 bits;
// neither reaches zmm16-31.
#if defined(_WIN32)
// Win64 preserves xmm6-15 (their low 128 bits): the kernels' epilogues have
// put the caller's values back, so only their upper bits are cleared.
#define CHACHA20_CLEAR_SSE                                                                         \
    "pxor %xmm0, %xmm0\n pxor %xmm1, %xmm1\n pxor %xmm2, %xmm2\n"                                  \
    "pxor %xmm3, %xmm3\n pxor %xmm4, %xmm4\n pxor %xmm5, %xmm5\n"
#define CHACHA20_CLEAR_AVX                                                                         \
    "vzeroupper\n vpxor %xmm0, %xmm0, %xmm0\n vpxor %xmm1, %xmm1, %xmm1\n"                         \
    "vpxor %xmm2, %xmm2, %xmm2\n vpxor %xmm3, %xmm3, %xmm3\n vpxor %xmm4, %xmm4, %xmm4\n"          \
    "vpxor %xmm5, %xmm5, %xmm5\n"
#else
#define CHACHA20_CLEAR_SSE                                                                         \
    ".irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"                               \
    "pxor %xmm\\n, %xmm\\n\n .endr\n"
#define CHACHA20_CLEAR_AVX "vzeroall\n"
#endif
#define CHACHA20_CLEAR_ZMM16_31                                                                    \
    ".irp n, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31\n"                     \
    "vpxord %zmm\\n, %zmm\\n, %zmm\\n\n .endr\n"

namespace {

[[gnu::naked]] void clear_sse() { __asm__(CHACHA20_CLEAR_SSE "ret\n"); }
[[gnu::naked]] void clear_avx() { __asm__(CHACHA20_CLEAR_AVX "ret\n"); }
[[gnu::naked]] void clear_avx512() { __asm__(CHACHA20_CLEAR_AVX CHACHA20_CLEAR_ZMM16_31 "ret\n"); }

} // namespace

void chacha20_clear_vector_registers() {
    if (cpu_has_avx512f()) {
        clear_avx512();
    } else if (cpu_has_avx()) {
        clear_avx();
    } else {
        clear_sse();
    }
}

#elif defined(__GNUC__) && defined(__aarch64__)

// AAPCS64 preserves the low 64 bits of v8-v15 (d8-d15): their upper halves
// are cleared, the rest whole. Every write of a v register also zeroes the
// part of an SVE z register beyond it.
void chacha20_clear_vector_registers() {
    __asm__ volatile(
        ".irp n, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, "
        "30, 31\n"
        "movi v\\n\\().2d, #0\n"
        ".endr\n"
        ".irp n, 8, 9, 10, 11, 12, 13, 14, 15\n"
        "mov v\\n\\().d[1], xzr\n"
        ".endr\n"
        :
        :
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21",
          "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
}

#elif defined(__GNUC__) && defined(__s390x__)

// s390x is built scalar, but GCC keeps general registers in the
// floating-point ones when it runs short of them (ldgr), permuted words among
// them: f0-f7 are the call-clobbered ones, f8-f15 are preserved.
#if defined(__VX__)
#error "a build for the vector facility must clear v16-v31 and the rest of v0-v15 too"
#endif
void chacha20_clear_vector_registers() {
    __asm__ volatile(".irp n, 0, 1, 2, 3, 4, 5, 6, 7\n"
                     "lzdr %%f\\n\n"
                     ".endr\n"
                     :
                     :
                     : "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7");
}

#else

// Elsewhere no kernel and no register beyond the general-purpose ones.
void chacha20_clear_vector_registers() {}

#endif
