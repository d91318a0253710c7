// Choosing a batch kernel at run time. Nothing is cached: the compiler
// runtime reads the processor's features once, and each query below only
// tests a bit of that.
#include "chacha20_kernels.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

#if CHACHA20_X86_KERNELS
// AVX-512 F, VL and BW, and zmm and opmask state saved by the operating
// system: GCC's runtime reports avx512f only when XCR0 has bits 5 to 7 set.
static bool chacha20_has_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw");
}
#endif

bool chacha20_kernel_available(chacha20_kernel kernel) {
    switch (kernel) {
    case chacha20_kernel_scalar:
        return true;
#if CHACHA20_X86_KERNELS
    case chacha20_kernel_x4_sse2:
        return true; // part of x86-64 itself
    // GCC's and clang's runtimes report AVX2 only when the operating system
    // has also enabled the YMM register state (XGETBV), so the kernel cannot
    // fault on a system that does not save those registers.
    //
    // The runtime fills in its CPU model from a constructor, and the Windows
    // module runs none: its DllMain fills it in on process attach, and the
    // calls here, which return at once once it is filled in, keep any other
    // build without a constructor right.
    case chacha20_kernel_x1_ssse3:
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3");
    case chacha20_kernel_rows_avx2:
    case chacha20_kernel_x8_avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case chacha20_kernel_x16_avx512:
    case chacha20_kernel_x1_avx512:
    case chacha20_kernel_rows_avx512:
        return CHACHA20_AVX512_SIMDE || chacha20_has_avx512();
    case chacha20_kernel_x32_avx512: // inline assembly: native in every build
        return chacha20_has_avx512();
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
// the portable code of the SIMDe test build.
bool native_avx512() {
#if CHACHA20_X86_KERNELS && !CHACHA20_AVX512_SIMDE
    return chacha20_has_avx512();
#else
    return false;
#endif
}

// True on AMD processors with AVX-512 after family 19h (Zen 4), that is Zen 5
// on: their vector integer instructions take two cycles where the general
// registers' take one. GCC's and clang's runtimes read vendor and family from
// CPUID once; GCC 12's names families up to 19h, so a later one is an AMD
// processor of no family it knows.
bool slow_vector_latency() {
#if CHACHA20_X86_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_is("amd") && !__builtin_cpu_is("amdfam19h");
#else
    return false;
#endif
}

} // namespace

// One block is one chain of dependent steps, so its latency decides: on
// Zen 5 chacha20_block's rounds in general registers, whose four independent
// quarter rounds per step keep its ALUs busy, beat any vector form; where
// vector steps take one cycle, as on Intel's processors and Zen 4, vprold's
// one-step rotations make the shortest chain. docs/performance.md has the
// figures.
chacha20_kernel chacha20_kernel_for_block() {
    if (native_avx512())
        return slow_vector_latency() ? chacha20_kernel_scalar : chacha20_kernel_x1_avx512;
    return chacha20_kernel_available(chacha20_kernel_x1_ssse3) ? chacha20_kernel_x1_ssse3
                                                               : chacha20_kernel_scalar;
}

// Where one kernel overtakes another (ns per call on one pinned CPU).
//
// Zen 5 (EPYC family 26), where every vector operation has two cycles of
// latency: the zmm row-layout kernel takes one set's rounds for 2 to 4 blocks
// (about 115), two sets for 5 to 8 (about 140), three for 9 to 12 (150) and
// four for 13 to 16 (160), where the 16-lane kernel takes about 165 for any
// of 3 to 16; the 32-block kernel about 210 for 17 to 32, where the row-layout
// kernel needs two passes (270 for 17 to 20), and 0.35 cycles a byte on long
// runs against the 16-lane kernel's 0.53.
//
// Zen 3: the AVX2 row-layout kernel takes about as long for 2 to 4 blocks as
// for one pair of blocks (about 125 for 4), and two passes for 5 to 7 (about
// 235 for 5 or 6). The eight-lane kernel computes a whole group of eight and
// applies a partial one through a buffer: about 210 for 5 to 7 blocks.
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
        chacha20_x32_avx512_wipe_stack();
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
