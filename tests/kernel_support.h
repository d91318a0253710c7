// Which batch kernels this build has and this processor could run, worked
// out from the processor itself (CPUID and XGETBV on x86-64) rather than from
// the library's own query. A test that walks the kernels takes them from
// kernels_to_test(), so that a kernel the processor could run but the
// library does not offer fails the test instead of being skipped.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "chacha20_kernels.h"
#include "processor_features.h"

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
