// What AVX-512 intrinsics code includes instead of <immintrin.h>: the
// processor's own intrinsics, or, in a build with CHACHA20_AVX512_SIMDE, the
// same names from SIMDe, portable code that runs on any processor. That
// build tests the code's logic where no AVX-512 is at hand (nothing emulates
// it: neither qemu-user nor valgrind). Used by the cipher's AVX-512 kernels
// and the IFMA Poly1305.
#pragma once

#include "cpu_features.h"

#if CHACHA20_X86_KERNELS

// Code of inline assembly runs natively in every build; it defines
// CHACHA20_AVX512_NATIVE before including this.
#if CHACHA20_AVX512_SIMDE && !defined(CHACHA20_AVX512_NATIVE)
#define CHACHA20_AVX512_PORTABLE 1
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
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
#endif

#endif
