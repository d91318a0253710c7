// Calls a function with every other register zero and saves every
// general-purpose and vector register the moment it returns, so that a test
// can search what the call left in them. One trampoline per calling
// convention, in assembly: System V x86-64, Win64, AArch64, s390x.
#pragma once

#include <cstddef>
#include <cstdint>

struct register_dump {
    // x86-64: rax rbx rcx rdx rsi rdi rbp r8 .. r15 (no rsp); AArch64: x0 .. x30;
    // s390x: r0 .. r15.
    uint64_t gpr[32];
    // zmm0-31, ymm0-15 or xmm0-15 (vector_bytes 64, 32, 16); AArch64: q0-31;
    // s390x: f0-f15, 8 bytes each.
    uint8_t vector[32][64];
};
static_assert(offsetof(register_dump, vector) == 256, "the offsets the trampolines store at");

// Calls function(args[0], .., args[7]) (integer and pointer arguments) with
// all vector registers and all other general-purpose registers zero, and
// fills *dump; returns the function's result. vector_bytes (16, 32 or 64, as
// the processor has SSE, AVX or AVX-512F) says how much of each vector
// register to zero and save; AArch64 and s390x ignore it. Defined in assembly.
extern "C" uint64_t register_dump_call(void (*function)(), const uint64_t args[8],
                                       register_dump *dump, uint64_t vector_bytes);

// The count of gpr[0 ..] worth searching, and their names. AArch64's x29 and
// x30, and s390x's r14 and r15, come back as the trampoline's return and
// stack addresses, which address randomisation makes any value.
#if defined(__aarch64__)
constexpr int register_dump_gprs = 29;
#elif defined(__s390x__)
constexpr int register_dump_gprs = 14; // r14 and r15: return address, stack pointer
#else
constexpr int register_dump_gprs = 15;
constexpr const char *register_dump_gpr_names[] = {"rax", "rbx", "rcx", "rdx", "rsi",
                                                   "rdi", "rbp", "r8",  "r9",  "r10",
                                                   "r11", "r12", "r13", "r14", "r15"};
#endif
