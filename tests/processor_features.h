// The processor's features as CPUID and XGETBV report them, read here rather
// than through the compiler runtime's query that the library uses, so that
// the tests can hold the library's choices against them.
#pragma once

#include <cstdint>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

enum processor_feature : unsigned {
    feature_sse2 = 1u << 0,
    feature_ssse3 = 1u << 1,
    feature_avx2 = 1u << 2,    // with the YMM state enabled by the system
    feature_avx512f = 1u << 3, // these three with the ZMM and mask state enabled
    feature_avx512vl = 1u << 4,
    feature_avx512bw = 1u << 5,
    feature_neon = 1u << 6,
    feature_avx512dq = 1u << 7, // these two also with the ZMM and mask state
    feature_avx512ifma = 1u << 8,
    feature_avx512 = feature_avx512f | feature_avx512vl | feature_avx512bw,
    // What the IFMA Poly1305 runs on.
    feature_ifma = feature_avx512f | feature_avx512vl | feature_avx512dq | feature_avx512ifma,
};

inline unsigned processor_features() {
    unsigned features = 0;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    if (d & bit_SSE2) features |= feature_sse2;
    if (c & bit_SSSE3) features |= feature_ssse3;
    uint64_t xcr0 = 0;
    if (c & bit_OSXSAVE) {
        uint32_t lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = uint64_t(hi) << 32 | lo;
    }
    const bool avx = (c & bit_AVX) && (xcr0 & 0x6) == 0x6; // XMM, YMM
    const bool avx512 = avx && (xcr0 & 0xe0) == 0xe0;      // opmask, ZMM 0-15, 16-31
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        if (avx && (b & bit_AVX2)) features |= feature_avx2;
        if (avx512 && (b & bit_AVX512F)) features |= feature_avx512f;
        if (avx512 && (b & bit_AVX512VL)) features |= feature_avx512vl;
        if (avx512 && (b & bit_AVX512BW)) features |= feature_avx512bw;
        if (avx512 && (b & bit_AVX512DQ)) features |= feature_avx512dq;
        if (avx512 && (b & bit_AVX512IFMA)) features |= feature_avx512ifma;
    }
#elif defined(__aarch64__)
    features |= feature_neon; // part of AArch64 itself
#endif
    return features;
}
