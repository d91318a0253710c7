// Every batch kernel against the scalar block function, at the counter values
// where a lane's low word wraps, at every lane position and group size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

#include "chacha20_kernels.h"
#include "kernel_support.h"
#include "test_support.h"
#if defined(_WIN64)
#include "win64_checked_call.h"
#endif

namespace {

// Blocks counter .. counter + blocks - 1 from chacha20_block, on a copy of
// the record whose counter is set by hand and never advanced (nonce_size 16
// runs the same rounds), so no wrap or exhaustion gets in the way.
Bytes scalar_keystream(const chacha20_state *state, uint64_t counter, size_t blocks) {
    chacha20_state copy = *state;
    copy.nonce_size = 16;
    Bytes out;
    for (size_t b = 0; b < blocks; ++b, ++counter) {
        copy.words[12] = uint32_t(counter);
        copy.words[13] = uint32_t(counter >> 32);
        uint32_t working[16];
        chacha20_block(&copy, working);
        out.insert(out.end(), copy.keystream, copy.keystream + 64);
    }
    return out;
}

struct Window {
    const char *name;
    size_t nonce_len;
    uint64_t first, last_start; // start counters first .. last_start
    uint64_t end;               // the counter's last value, never in a batch
};

constexpr uint64_t two32 = uint64_t(1) << 32, max64 = ~uint64_t(0);

const Window windows[] = {
    {"12-byte nonce from 0", 12, 0, 0, two32 - 1},
    {"12-byte nonce up to the last block", 12, two32 - 9, two32 - 2, two32 - 1},
    {"8-byte nonce from 0", 8, 0, 0, max64},
    {"8-byte nonce across the carry into word 13", 8, two32 - 9, two32 + 9, max64},
    {"8-byte nonce up to the last block", 8, max64 - 17, max64 - 1, max64},
};

TEST(Kernels, EqualTheBlockFunctionAtEveryLaneAndWrap) {
    std::mt19937_64 rng(4);
    for (const chacha20_kernel kernel : kernels_to_test()) {
        SCOPED_TRACE(chacha20_kernel_name(kernel));
        for (const auto &w : windows) {
            SCOPED_TRACE(w.name);
            Context ctx(random_bytes(rng, 32), random_bytes(rng, w.nonce_len));
            // With a 12-byte nonce the kernel's high counter word is word 13,
            // the first nonce word.
            const uint64_t high = w.nonce_len == 12 ? uint64_t(ctx->words[13]) << 32 : 0;
            for (uint64_t start = w.first; start <= w.last_start; ++start) {
                // 1 to 65 blocks: every size of the final group, after zero,
                // one and two whole groups of up to 32 blocks, up to the last
                // block but one.
                const size_t most = size_t(std::min<uint64_t>(65, w.end - start));
                for (size_t blocks = 1; blocks <= most; ++blocks) {
                    SCOPED_TRACE(testing::Message() << "start " << start << " blocks " << blocks);
                    const Bytes ks = scalar_keystream(ctx, high | start, blocks);
                    const Bytes msg = random_bytes(rng, ks.size());
                    Bytes expected(ks.size());
                    for (size_t i = 0; i < ks.size(); ++i) expected[i] = msg[i] ^ ks[i];

                    // Separate buffers at odd addresses, with guard bytes.
                    const size_t shift = blocks % 7 + 1;
                    Bytes out(ks.size() + 16, 0xcc);
                    uint8_t last[64];
                    Bytes in(shift + msg.size());
                    std::copy(msg.begin(), msg.end(), in.begin() + long(shift));
                    chacha20_run_kernel(kernel, ctx->words, high | start, blocks, in.data() + shift,
                                        out.data() + 3, last);
                    EXPECT_EQ(Bytes(out.begin() + 3, out.end() - 13), expected);
                    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes(3, 0xcc));
                    EXPECT_EQ(Bytes(out.end() - 13, out.end()), Bytes(13, 0xcc));
                    EXPECT_EQ(Bytes(last, last + 64), Bytes(ks.end() - 64, ks.end()));

                    Bytes inplace = msg;
                    chacha20_run_kernel(kernel, ctx->words, high | start, blocks, inplace.data(),
                                        inplace.data(), last);
                    EXPECT_EQ(inplace, expected);
                }
            }
        }
    }
}

#if CHACHA20_X86_KERNELS
// The processor's vendor and family from CPUID, read here rather than
// through the compiler runtime that the dispatcher asks.
bool amd_after_family_19h() {
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163; // "AuthenticAMD"
    __cpuid(1, a, b, c, d);
    const unsigned family = (a >> 8 & 0xf) == 0xf ? 0xf + (a >> 20 & 0xff) : a >> 8 & 0xf;
    return amd && family > 0x19;
}
#endif

#if CHACHA20_X86_KERNELS || CHACHA20_NEON_KERNELS
// The no-AVX2 runs of scripts/check.sh run the suite under qemu-x86_64 with
// processor models that lack AVX2 (and, for qemu64, SSSE3) and say so here,
// so that a launcher that failed to hide them cannot pass for a run without
// them. The choice for every run length is checked against the processor's
// features as CPUID and XGETBV give them, not as the library's own query does.
TEST(Dispatch, ChoosesWhatTheProcessorHas) {
    const unsigned features = processor_features();
    const bool avx2 = features & feature_avx2, ssse3 = features & feature_ssse3;
    if (std::getenv("CHACHA20_EXPECT_NO_AVX2") != nullptr) {
        ASSERT_FALSE(avx2) << "this processor was meant to lack AVX2 (QEMU_CPU)";
    }
    if (std::getenv("CHACHA20_EXPECT_NO_SSSE3") != nullptr) {
        ASSERT_FALSE(ssse3) << "this processor was meant to lack SSSE3 (QEMU_CPU)";
    }
    // The dispatcher never picks the SIMDe build's portable AVX-512 kernels.
    const bool avx512 = (features & feature_avx512) == feature_avx512 && !CHACHA20_AVX512_SIMDE;
    // The run that reaches the dispatcher's AVX2 branch, which any processor
    // with AVX-512 passes by.
    if (std::getenv("CHACHA20_EXPECT_AVX2_WITHOUT_AVX512") != nullptr) {
        ASSERT_TRUE(avx2 && (features & feature_avx512) == 0)
            << "this processor was meant to have AVX2 and no AVX-512 (QEMU_CPU)";
    }
    const auto expected_for_run = [&](size_t blocks) {
        if (blocks < 2) return chacha20_kernel_scalar;
        if (CHACHA20_NEON_KERNELS) return chacha20_kernel_x4_neon;
        if (avx512) return blocks <= 16 ? chacha20_kernel_rows_avx512 : chacha20_kernel_x32_avx512;
        if (avx2) return blocks >= 5 ? chacha20_kernel_x8_avx2 : chacha20_kernel_rows_avx2;
        return chacha20_kernel_x4_sse2;
    };
    for (size_t blocks = 0; blocks <= 40; ++blocks)
        EXPECT_EQ(chacha20_kernel_for_run(blocks), expected_for_run(blocks)) << blocks << " blocks";
    for (const size_t blocks : {size_t(1) << 20, ~size_t(0) / 64})
        EXPECT_EQ(chacha20_kernel_for_run(blocks), expected_for_run(blocks)) << blocks << " blocks";
#if CHACHA20_X86_KERNELS
    // AMD after family 19h (Zen 4) has two-cycle vector latency: scalar.
    const chacha20_kernel one =
        avx512  ? (amd_after_family_19h() ? chacha20_kernel_scalar : chacha20_kernel_x1_avx512)
        : ssse3 ? chacha20_kernel_x1_ssse3
                : chacha20_kernel_scalar;
#else
    const chacha20_kernel one = chacha20_kernel_scalar;
#endif
    EXPECT_EQ(chacha20_kernel_for_block(), one);
}
#endif

#if defined(_WIN64)
// Each kernel's own frame must restore what Win64 makes callee-saved: its
// callers in the library save most of them again, which can hide a clobber
// from a test at the exports.
TEST(Kernels, KeepTheWin64CalleeSavedRegisters) {
    std::mt19937_64 rng(9);
    Context ctx(random_bytes(rng, 32), random_bytes(rng, 8));
    uint64_t seed = 0;
    for (const chacha20_kernel kernel : kernels_to_test()) {
        SCOPED_TRACE(chacha20_kernel_name(kernel));
        for (const size_t blocks : {1, 2, 3, 5, 7, 8, 9, 16, 17, 23, 32, 33, 47}) {
            SCOPED_TRACE(blocks);
            const Bytes msg = random_bytes(rng, 64 * blocks);
            Bytes out(msg.size()), expected(msg.size());
            uint8_t last[64], expected_last[64];
            chacha20_run_kernel(kernel, ctx->words, 5, blocks, msg.data(), expected.data(),
                                expected_last);
            std::string changed;
            win64_call_checked(changed, ++seed, &chacha20_run_kernel, kernel, ctx->words,
                               uint64_t(5), blocks, msg.data(), out.data(), last);
            EXPECT_EQ(changed, "");
            EXPECT_EQ(out, expected);
            EXPECT_EQ(Bytes(last, last + 64), Bytes(expected_last, expected_last + 64));
        }
    }
}
#endif

} // namespace
