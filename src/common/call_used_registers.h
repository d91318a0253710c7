// Every export returns with no key, keystream, permuted, subkey or Poly1305
// word in a register the calling convention lets it change: the caller's
// code, a stack probe such as Win64's ___chkstk_ms that pushes rcx, or a
// signal handler's frame may otherwise store them in memory that no wipe of
// ours reaches. Each export clears once, at its end, whatever kernel ran.
#pragma once

// Zeroes the general-purpose registers that the calling convention does not
// preserve, except the one with the result, after the epilogue has restored
// the others: those hold the caller's values again. GCC 11 and clang 15 on.
#if defined(__has_attribute)
#if __has_attribute(zero_call_used_regs)
#define CHACHA20_CLEARS_REGISTERS __attribute__((zero_call_used_regs("all-gpr")))
#endif
#endif
#if !defined(CHACHA20_CLEARS_REGISTERS)
#define CHACHA20_CLEARS_REGISTERS
#endif

// Zeroes every vector register that the calling convention does not
// preserve, as wide as the processor has it: zmm0-31 with AVX-512, ymm0-15
// with AVX, else xmm0-15; on Win64 xmm0-5 and the upper halves of the others
// (xmm6-15 come back as the caller left them); v0-v7, v16-v31 and the upper
// halves of v8-v15 on AArch64; f0-f7 on s390x, where GCC parks general
// registers in floating-point ones. Any code before it may have held secrets
// there: the kernels, Poly1305, and the C library's memcpy and memset.
void chacha20_clear_vector_registers();

// The status of an export's work, with the vector registers cleared after it.
// The export itself carries CHACHA20_CLEARS_REGISTERS.
inline int chacha20_registers_cleared(int status) {
    chacha20_clear_vector_registers();
    return status;
}
