// Which batch kernels this build has and this processor could run, worked
// out from the processor itself (CPUID and XGETBV on x86-64) rather than from
// the library's own query. A test that walks the kernels takes them from
// kernels_to_test(), so that a kernel the processor could run but the
// library does not offer fails the test instead of being skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "chacha20_kernels.h"
#if CHACHA20_X86_KERNELS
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
    feature_avx512 = feature_avx512f | feature_avx512vl | feature_avx512bw,
};

struct KernelNeeds {
    chacha20_kernel kernel;
    bool built; // compiled into this build
    unsigned features;
};

// One row per batch kernel; a new kernel adds its own.
constexpr KernelNeeds kernel_needs[] = {
    {chacha20_kernel_x1_ssse3, CHACHA20_X86_KERNELS != 0, feature_ssse3},
    {chacha20_kernel_x4_sse2, CHACHA20_X86_KERNELS != 0, feature_sse2},
    {chacha20_kernel_rows_avx2, CHACHA20_X86_KERNELS != 0, feature_avx2},
    {chacha20_kernel_x8_avx2, CHACHA20_X86_KERNELS != 0, feature_avx2},
    {chacha20_kernel_x4_neon, CHACHA20_NEON_KERNELS != 0, feature_neon},
    // The SIMDe build's intrinsics kernels are portable code, which needs none.
    {chacha20_kernel_x16_avx512, CHACHA20_X86_KERNELS != 0,
     CHACHA20_AVX512_SIMDE ? 0u : unsigned(feature_avx512)},
    {chacha20_kernel_x1_avx512, CHACHA20_X86_KERNELS != 0,
     CHACHA20_AVX512_SIMDE ? 0u : unsigned(feature_avx512)},
    {chacha20_kernel_rows_avx512, CHACHA20_X86_KERNELS != 0,
     CHACHA20_AVX512_SIMDE ? 0u : unsigned(feature_avx512)},
    {chacha20_kernel_x32_avx512, CHACHA20_X86_KERNELS != 0, feature_avx512}, // inline assembly
};
static_assert(std::size(kernel_needs) == std::size(chacha20_batch_kernels),
              "every batch kernel needs a row in kernel_needs");

inline unsigned processor_features() {
    unsigned features = 0;
#if CHACHA20_X86_KERNELS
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
    }
#elif defined(__aarch64__)
    features |= feature_neon; // part of AArch64 itself
#endif
    return features;
}

// Whether this build and processor should offer `kernel`.
inline bool kernel_expected(chacha20_kernel kernel) {
    const unsigned features = processor_features();
    for (const KernelNeeds &row : kernel_needs)
        if (row.kernel == kernel) return row.built && (row.features & ~features) == 0;
    ADD_FAILURE() << chacha20_kernel_name(kernel) << " has no row in kernel_needs";
    return false;
}

// The batch kernels the library offers, each checked against what the
// processor has; the list is printed, so that a run shows what it covered.
inline std::vector<chacha20_kernel> kernels_to_test() {
    std::vector<chacha20_kernel> kernels;
    std::string names;
    for (const chacha20_kernel kernel : chacha20_batch_kernels) {
        const bool offered = chacha20_kernel_available(kernel), expected = kernel_expected(kernel);
        EXPECT_EQ(offered, expected)
            << chacha20_kernel_name(kernel)
            << (expected ? ": the processor can run it, but the library does not offer it"
                         : ": offered, though the build or the processor lacks it");
        if (!offered) continue;
        kernels.push_back(kernel);
        names += names.empty() ? "" : " ";
        names += chacha20_kernel_name(kernel);
    }
    std::cout << "[ kernels  ] " << (names.empty() ? "none" : names) << std::endl;
    testing::Test::RecordProperty("kernels", names);
    return kernels;
}
