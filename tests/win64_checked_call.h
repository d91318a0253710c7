// Calls a function through the Win64 calling convention with every register
// that the convention makes callee-saved (rbx, rbp, rdi, rsi, r12..r15 and
// xmm6..xmm15) set to known values beforehand, and names those that did not
// come back. A function that changes one without restoring it breaks its
// callers; its own results can still be right, so only such a test shows it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

struct win64_call {
    void (*function)();
    uint64_t args[8];   // rcx, rdx, r8, r9, then the stack slots
    uint64_t gpr_in[8]; // rbx, rbp, rdi, rsi, r12, r13, r14, r15
    uint8_t xmm_in[10][16];
    uint64_t gpr_out[8]; // the same registers after the call
    uint8_t xmm_out[10][16];
    uint64_t result; // rax
};

// Fills gpr_out, xmm_out and result. Defined in assembly.
extern "C" void win64_checked_call(win64_call *call);

// Runs `call` with test values in the callee-saved registers, distinct for
// each `seed`; returns the names of those that changed, "" when none did.
std::string win64_run_checked(win64_call &call, uint64_t seed);

template <typename T> uint64_t win64_arg(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    } else {
        return uint64_t(v);
    }
}

// f(args...) through win64_run_checked: integer and pointer arguments only.
template <typename F, typename... Args>
uint64_t win64_call_checked(std::string &changed, uint64_t seed, F f, Args... args) {
    static_assert(sizeof...(Args) <= 8);
    win64_call call{};
    call.function = reinterpret_cast<void (*)()>(f);
    size_t n = 0;
    ((call.args[n++] = win64_arg(args)), ...);
    changed = win64_run_checked(call, seed);
    return call.result;
}
