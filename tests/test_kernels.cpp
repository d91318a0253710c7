// Every batch kernel against the scalar block function, at the counter values
// where a lane's low word wraps, at every lane position and group size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

#include "chacha20_kernels.h"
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
    for (const chacha20_kernel kernel : chacha20_batch_kernels) {
        SCOPED_TRACE(chacha20_kernel_name(kernel));
        if (!chacha20_kernel_available(kernel)) continue; // not built, or not this CPU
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
// The processor's features and identity as CPUID and XGETBV give them, read
// here rather than through the compiler runtime that the dispatcher asks.
struct Cpu {
    bool ssse3 = false, avx2 = false, avx512 = false; // AVX-512 F, VL and BW
    bool amd = false;
    unsigned family = 0;
};

Cpu read_cpu() {
    Cpu cpu;
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    const unsigned max_leaf = a;
    cpu.amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163; // "AuthenticAMD"
    __cpuid(1, a, b, c, d);
    cpu.family = (a >> 8 & 0xf) == 0xf ? 0xf + (a >> 20 & 0xff) : a >> 8 & 0xf;
    cpu.ssse3 = (c >> 9 & 1) != 0;
    // The operating system must save the ymm state (XCR0 bits 1 and 2) for
    // AVX2, and also the opmask and zmm state (bits 5 to 7) for AVX-512.
    uint64_t xcr0 = 0;
    if ((c >> 27 & 1) != 0) { // OSXSAVE
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = uint64_t(hi) << 32 | lo;
    }
    const bool avx = (c >> 28 & 1) != 0 && (xcr0 & 0x6) == 0x6;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        cpu.avx2 = avx && (b >> 5 & 1) != 0;
        const bool zmm_state = avx && (xcr0 & 0xe0) == 0xe0;
        cpu.avx512 = zmm_state && (b >> 16 & 1) != 0 && (b >> 30 & 1) != 0 && (b >> 31 & 1) != 0;
    }
    return cpu;
}

// The no-avx2 presets run the suite under qemu-x86_64 with processor models
// that lack AVX2 (and, for qemu64, SSSE3) and say so here, so that a launcher
// that failed to hide them cannot pass for a run without them.
TEST(Dispatch, ChoosesWhatTheProcessorHas) {
    const Cpu cpu = read_cpu();
    if (std::getenv("CHACHA20_EXPECT_NO_AVX2") != nullptr) {
        ASSERT_FALSE(cpu.avx2) << "this processor was meant to lack AVX2 (QEMU_CPU)";
    }
    if (std::getenv("CHACHA20_EXPECT_NO_SSSE3") != nullptr) {
        ASSERT_FALSE(cpu.ssse3) << "this processor was meant to lack SSSE3 (QEMU_CPU)";
    }
    EXPECT_EQ(chacha20_kernel_available(chacha20_kernel_x8_avx2), cpu.avx2);
    EXPECT_EQ(chacha20_kernel_available(chacha20_kernel_rows_avx2), cpu.avx2);
    EXPECT_EQ(chacha20_kernel_available(chacha20_kernel_x1_ssse3), cpu.ssse3);
    // The SIMDe build's AVX-512 kernels are portable code that runs anywhere.
    const bool avx512 = CHACHA20_AVX512_SIMDE || cpu.avx512;
    for (const chacha20_kernel k :
         {chacha20_kernel_x1_avx512, chacha20_kernel_rows_avx512, chacha20_kernel_x16_avx512}) {
        EXPECT_EQ(chacha20_kernel_available(k), avx512) << chacha20_kernel_name(k);
    }
    // Inline assembly, native in every build.
    EXPECT_EQ(chacha20_kernel_available(chacha20_kernel_x32_avx512), cpu.avx512);
}

// Every run length up to well past the longest short run, and the one-block
// path, against the table written out from the features. The dispatcher
// never picks the SIMDe build's portable AVX-512 kernels.
TEST(Dispatch, RunLengthTableFollowsTheFeatures) {
    const Cpu cpu = read_cpu();
    const bool avx512 = cpu.avx512 && !CHACHA20_AVX512_SIMDE;
    for (size_t blocks = 0; blocks <= 40; ++blocks) {
        SCOPED_TRACE(blocks);
        chacha20_kernel expected = chacha20_kernel_x4_sse2;
        if (blocks < 2) {
            expected = chacha20_kernel_scalar;
        } else if (avx512) {
            expected = blocks <= 16 ? chacha20_kernel_rows_avx512 : chacha20_kernel_x32_avx512;
        } else if (cpu.avx2) {
            expected = blocks >= 5 ? chacha20_kernel_x8_avx2 : chacha20_kernel_rows_avx2;
        }
        EXPECT_EQ(chacha20_kernel_for_run(blocks), expected);
    }
    // AMD after family 19h (Zen 4) has two-cycle vector latency: scalar.
    const chacha20_kernel one =
        avx512 ? (cpu.amd && cpu.family > 0x19 ? chacha20_kernel_scalar : chacha20_kernel_x1_avx512)
        : cpu.ssse3 ? chacha20_kernel_x1_ssse3
                    : chacha20_kernel_scalar;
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
    for (const chacha20_kernel kernel : chacha20_batch_kernels) {
        SCOPED_TRACE(chacha20_kernel_name(kernel));
        if (!chacha20_kernel_available(kernel)) continue;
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
