// Choosing a batch kernel at run time, from what common/cpu_features.h says
// the processor has.
#include "chacha20_kernels.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

bool chacha20_kernel_available(chacha20_kernel kernel) {
    switch (kernel) {
    case chacha20_kernel_scalar:
        return true;
#if CHACHA20_X86_KERNELS
    case chacha20_kernel_x4_sse2:
        return true; // part of x86-64 itself
    case chacha20_kernel_x1_ssse3:
        return cpu_has_ssse3();
    case chacha20_kernel_rows_avx2:
    case chacha20_kernel_x8_avx2:
        return cpu_has_avx2();
    case chacha20_kernel_x16_avx512:
    case chacha20_kernel_x1_avx512:
    case chacha20_kernel_rows_avx512:
        return CHACHA20_AVX512_SIMDE || cpu_has_avx512_vl_bw();
    case chacha20_kernel_x32_avx512: // inline assembly: native in every build
        return cpu_has_avx512_vl_bw();
#else
    case chacha20_kernel_x1_ssse3:
    case chacha20_kernel_x4_sse2:
    case chacha20_kernel_rows_avx2:
    case chacha20_kernel_x8_avx2:
    case chacha20_kernel_x1_avx512:
    case chacha20_kernel_rows_avx512:
    case chacha20_kernel_x16_avx512:
    case chacha20_kernel_x32_avx512:
        return false;
#endif
    case chacha20_kernel_x4_neon:
        return CHACHA20_NEON_KERNELS != 0; // part of AArch64 itself
    }
    return false;
}

const char *chacha20_kernel_name(chacha20_kernel kernel) {
    switch (kernel) {
    case chacha20_kernel_scalar:
        return "scalar";
    case chacha20_kernel_x1_ssse3:
        return "x1_ssse3";
    case chacha20_kernel_x4_sse2:
        return "x4_sse2";
    case chacha20_kernel_rows_avx2:
        return "rows_avx2";
    case chacha20_kernel_x8_avx2:
        return "x8_avx2";
    case chacha20_kernel_x4_neon:
        return "x4_neon";
    case chacha20_kernel_x16_avx512:
        return CHACHA20_AVX512_SIMDE ? "x16_avx512_simde" : "x16_avx512";
    case chacha20_kernel_x1_avx512:
        return CHACHA20_AVX512_SIMDE ? "x1_avx512_simde" : "x1_avx512";
    case chacha20_kernel_rows_avx512:
        return CHACHA20_AVX512_SIMDE ? "rows_avx512_simde" : "rows_avx512";
    case chacha20_kernel_x32_avx512:
        return "x32_avx512";
    }
    return "unknown";
}

namespace {

// The AVX-512 kernels as the dispatcher's choice: natively compiled only, not
// the portable code of the SIMDe test build, nor in a benchmark's build of
// the AVX2 paths alone.
bool native_avx512() {
#if CHACHA20_X86_KERNELS && !CHACHA20_AVX512_SIMDE && !CHACHA20_BENCH_AVX2
    return cpu_has_avx512_vl_bw();
#else
    return false;
#endif
}

bool slow_vector_latency() {
#if CHACHA20_X86_KERNELS
    return cpu_has_slow_vector_latency();
#else
    return false;
#endif
}

} // namespace

// One block is one chain of dependent steps, so its latency decides: where
// vector steps take two cycles (cpu_has_slow_vector_latency),
// chacha20_block's rounds in general registers, whose four independent
// quarter rounds per step keep its ALUs busy, beat any vector form; where
// they take one, vprold's one-step rotations make the shortest chain.
// docs/performance.md has the figures.
chacha20_kernel chacha20_kernel_for_block() {
    if (native_avx512())
        return slow_vector_latency() ? chacha20_kernel_scalar : chacha20_kernel_x1_avx512;
    return chacha20_kernel_available(chacha20_kernel_x1_ssse3) ? chacha20_kernel_x1_ssse3
                                                               : chacha20_kernel_scalar;
}

// Where one kernel overtakes another (docs/performance.md has the figures).
//
// With AVX-512: the zmm row-layout kernel adds a set of rounds for every four
// blocks, each set running in the gaps of the first one's chain, so up to 16
// blocks it beats the 16-lane kernel, which computes all sixteen lanes for
// any count; from 17 blocks the row-layout kernel needs a second pass, and
// the 32-block kernel, whose two interleaved groups fill each other's
// latency, takes the run, long ones too.
//
// With AVX2: the row-layout kernel takes about as long for 2 to 4 blocks as
// for one pair of blocks, and two passes from 5; the eight-lane kernel
// computes a whole group of eight, so from 5 blocks it takes the run.
//
// A lone block is left to the one-block path.
chacha20_kernel chacha20_kernel_for_run(size_t blocks) {
    if (blocks < 2) return chacha20_kernel_scalar;
    if (native_avx512())
        return blocks <= 16 ? chacha20_kernel_rows_avx512 : chacha20_kernel_x32_avx512;
    if (chacha20_kernel_available(chacha20_kernel_x8_avx2))
        return blocks >= 5 ? chacha20_kernel_x8_avx2 : chacha20_kernel_rows_avx2;
    if (chacha20_kernel_available(chacha20_kernel_x4_sse2)) return chacha20_kernel_x4_sse2;
    if (chacha20_kernel_available(chacha20_kernel_x4_neon)) return chacha20_kernel_x4_neon;
    return chacha20_kernel_scalar;
}

void chacha20_run_kernel(chacha20_kernel kernel, const uint32_t input[16], uint64_t counter,
                         size_t blocks, const uint8_t *in, uint8_t *out,
                         uint8_t last_keystream[64]) {
    // The SSE2 and eight-lane AVX2 kernels' frames hold keystream that the
    // compiler spilled from vector registers, and so does the 32-block
    // kernel's with mingw; it is overwritten once the kernel has returned, by
    // the sizes of stack_wipe_sizes.h. The one-block
    // and row-layout kernels keep their keystream in registers and leave
    // nothing. A new kernel joins that list.
    switch (kernel) {
#if CHACHA20_X86_KERNELS
    case chacha20_kernel_x1_ssse3:
        chacha20_x1_ssse3(input, counter, blocks, in, out, last_keystream);
        return;
    case chacha20_kernel_rows_avx2:
        chacha20_rows_avx2(input, counter, blocks, in, out, last_keystream);
        return;
    case chacha20_kernel_x1_avx512:
        chacha20_x1_avx512(input, counter, blocks, in, out, last_keystream);
        return;
    case chacha20_kernel_rows_avx512:
        chacha20_rows_avx512(input, counter, blocks, in, out, last_keystream);
        return;
    case chacha20_kernel_x4_sse2:
        chacha20_x4_sse2(input, counter, blocks, in, out, last_keystream);
        secure_wipe_stack<chacha20_x4_sse2_stack_wipe>();
        return;
    case chacha20_kernel_x8_avx2:
        chacha20_x8_avx2(input, counter, blocks, in, out, last_keystream);
        chacha20_x8_avx2_wipe_stack();
        return;
    case chacha20_kernel_x16_avx512:
        chacha20_x16_avx512(input, counter, blocks, in, out, last_keystream);
        return;
    case chacha20_kernel_x32_avx512:
        chacha20_x32_avx512(input, counter, blocks, in, out, last_keystream);
        secure_zmm_wipe_stack<chacha20_x32_avx512_stack_wipe>(); // runs where AVX-512 does
        return;
#endif
#if CHACHA20_NEON_KERNELS
    case chacha20_kernel_x4_neon:
        chacha20_x4_neon(input, counter, blocks, in, out, last_keystream);
        return;
#endif
    default: // chacha20_encrypt asks for no batch without a kernel
        (void)input, (void)counter, (void)blocks, (void)in, (void)out, (void)last_keystream;
        return;
    }
}
