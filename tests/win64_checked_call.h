// Calls a function through the Win64 calling convention with every register
// that the convention makes callee-saved (rbx, rbp, rdi, rsi, r12..r15 and
// xmm6..xmm15) set to known values beforehand, and records what those
// registers hold when the function returns: a function that changes one
// without restoring it breaks its callers, and only such a test shows it.
#pragma once

#include <cstdint>

struct win64_call {
    void (*function)();
    uint64_t args[5];   // rcx, rdx, r8, r9, then the first stack slot
    uint64_t gpr_in[8]; // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    uint8_t xmm_in[10][16];
    uint64_t gpr_out[8]; // the same registers after the call
    uint8_t xmm_out[10][16];
    uint64_t result; // rax
};

// Fills gpr_out, xmm_out and result. Defined in assembly.
extern "C" void win64_checked_call(win64_call *call);
