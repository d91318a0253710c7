// What this build's vector code may use, and what the processor has. Every
// choice of a path at run time asks here: the cipher's dispatcher, Poly1305's,
// and the register clearing of every export.
#pragma once

// Vector code exists only in vector builds for x86-64 and AArch64 with GCC or
// clang, whose per-function target attributes and CPU feature queries it
// uses; elsewhere (other processors, other compilers) the scalar path alone
// is compiled.
#if defined(CHACHA20_VECTOR) && CHACHA20_VECTOR && defined(__GNUC__) &&                            \
    (defined(__x86_64__) || defined(_M_X64))
#define CHACHA20_X86_KERNELS 1
#else
#define CHACHA20_X86_KERNELS 0
#endif

// NEON is part of every AArch64 processor, so its kernels need no run-time
// query; they assume little-endian lanes, as AArch64 Linux has.
#if defined(CHACHA20_VECTOR) && CHACHA20_VECTOR && defined(__GNUC__) && defined(__aarch64__) &&    \
    defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CHACHA20_NEON_KERNELS 1
#else
#define CHACHA20_NEON_KERNELS 0
#endif

// A test build (CMake option CHACHA20_AVX512_SIMDE) compiles the AVX-512
// intrinsics code against SIMDe's portable code, which any x86-64 processor
// runs.
#if !defined(CHACHA20_AVX512_SIMDE)
#define CHACHA20_AVX512_SIMDE 0
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(_M_X64))

// The compiler runtime's table of the processor's features, read from CPUID
// once. GCC's and clang's runtimes report AVX, AVX2 and AVX-512 only where
// the operating system also saves those registers (XGETBV: the YMM state,
// and for avx512f the zmm and opmask state, XCR0 bits 5 to 7), so no path
// chosen here can fault on a system that does not save them. Nothing is
// cached beside it: each query tests a bit of that table.
//
// The runtime fills the table in from a constructor, and the Windows module
// runs none: its DllMain calls cpu_features_init on process attach, before
// any thread of the host can call in, so that concurrent first queries do not
// race on it. Each query calls it too, which returns at once once the table
// is filled in, and keeps any other build without a constructor right.
inline void cpu_features_init() { __builtin_cpu_init(); }

inline bool cpu_has_ssse3() {
    cpu_features_init();
    return __builtin_cpu_supports("ssse3");
}

inline bool cpu_has_avx() {
    cpu_features_init();
    return __builtin_cpu_supports("avx");
}

inline bool cpu_has_avx2() {
    cpu_features_init();
    return __builtin_cpu_supports("avx2");
}

inline bool cpu_has_avx512f() {
    cpu_features_init();
    return __builtin_cpu_supports("avx512f");
}

// AVX-512 F, VL and BW: the cipher's AVX-512 kernels.
inline bool cpu_has_avx512_vl_bw() {
    cpu_features_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw");
}

// AVX-512 F, VL, DQ and IFMA: Poly1305's sixteen-lane path.
inline bool cpu_has_avx512_ifma() {
    cpu_features_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512ifma");
}

// True on AMD processors of a family after 19h (Zen 4), that is Zen 5 on,
// which the dispatcher asks where AVX-512 runs: their vector integer
// instructions take two cycles where the general registers' take one. The
// runtime reads vendor and family from CPUID once; GCC 12's names families
// up to 19h, so a later one is an AMD processor of no family it knows.
inline bool cpu_has_slow_vector_latency() {
    cpu_features_init();
    return __builtin_cpu_is("amd") && !__builtin_cpu_is("amdfam19h");
}

#endif
