// The trampoline of win64_checked_call.h, for x86-64 Windows (mingw-w64,
// AT&T syntax), and the comparison around it.
#include "win64_checked_call.h"

#include <cstddef>
#include <cstring>

static_assert(offsetof(win64_call, args) == 8);
static_assert(offsetof(win64_call, gpr_in) == 72);
static_assert(offsetof(win64_call, xmm_in) == 136);
static_assert(offsetof(win64_call, gpr_out) == 296);
static_assert(offsetof(win64_call, xmm_out) == 360);
static_assert(offsetof(win64_call, result) == 520);

// The trampoline keeps its own caller's callee-saved registers: the eight
// pushes, and xmm6..xmm15 in its frame. Below them: 32 bytes of shadow space
// and arguments 5..8 for the callee, then the record's address. 248 bytes
// keep rsp 16-byte aligned at the call.
__asm__(R"(
    .text
    .globl win64_checked_call
    .def win64_checked_call; .scl 2; .type 32; .endef
win64_checked_call:
    pushq %rbx
    pushq %rbp
    pushq %rdi
    pushq %rsi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $248, %rsp
    movups %xmm6, 80(%rsp)
    movups %xmm7, 96(%rsp)
    movups %xmm8, 112(%rsp)
    movups %xmm9, 128(%rsp)
    movups %xmm10, 144(%rsp)
    movups %xmm11, 160(%rsp)
    movups %xmm12, 176(%rsp)
    movups %xmm13, 192(%rsp)
    movups %xmm14, 208(%rsp)
    movups %xmm15, 224(%rsp)
    movq %rcx, 64(%rsp)
    movq 40(%rcx), %rax
    movq %rax, 32(%rsp)
    movq 48(%rcx), %rax
    movq %rax, 40(%rsp)
    movq 56(%rcx), %rax
    movq %rax, 48(%rsp)
    movq 64(%rcx), %rax
    movq %rax, 56(%rsp)
    movups 136(%rcx), %xmm6
    movups 152(%rcx), %xmm7
    movups 168(%rcx), %xmm8
    movups 184(%rcx), %xmm9
    movups 200(%rcx), %xmm10
    movups 216(%rcx), %xmm11
    movups 232(%rcx), %xmm12
    movups 248(%rcx), %xmm13
    movups 264(%rcx), %xmm14
    movups 280(%rcx), %xmm15
    movq 72(%rcx), %rbx
    movq 80(%rcx), %rbp
    movq 88(%rcx), %rdi
    movq 96(%rcx), %rsi
    movq 104(%rcx), %r12
    movq 112(%rcx), %r13
    movq 120(%rcx), %r14
    movq 128(%rcx), %r15
    movq 0(%rcx), %rax
    movq 16(%rcx), %rdx
    movq 24(%rcx), %r8
    movq 32(%rcx), %r9
    movq 8(%rcx), %rcx
    callq *%rax
    movq 64(%rsp), %r11
    movq %rax, 520(%r11)
    movq %rbx, 296(%r11)
    movq %rbp, 304(%r11)
    movq %rdi, 312(%r11)
    movq %rsi, 320(%r11)
    movq %r12, 328(%r11)
    movq %r13, 336(%r11)
    movq %r14, 344(%r11)
    movq %r15, 352(%r11)
    movups %xmm6, 360(%r11)
    movups %xmm7, 376(%r11)
    movups %xmm8, 392(%r11)
    movups %xmm9, 408(%r11)
    movups %xmm10, 424(%r11)
    movups %xmm11, 440(%r11)
    movups %xmm12, 456(%r11)
    movups %xmm13, 472(%r11)
    movups %xmm14, 488(%r11)
    movups %xmm15, 504(%r11)
    movups 80(%rsp), %xmm6
    movups 96(%rsp), %xmm7
    movups 112(%rsp), %xmm8
    movups 128(%rsp), %xmm9
    movups 144(%rsp), %xmm10
    movups 160(%rsp), %xmm11
    movups 176(%rsp), %xmm12
    movups 192(%rsp), %xmm13
    movups 208(%rsp), %xmm14
    movups 224(%rsp), %xmm15
    addq $248, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbp
    popq %rbx
    retq
)");

std::string win64_run_checked(win64_call &call, uint64_t seed) {
    // Distinct, non-zero values for every register and seed.
    auto value = [seed](uint64_t reg) { return (seed * 32 + reg + 1) * 0x9e3779b97f4a7c15u; };
    for (uint64_t i = 0; i < 8; ++i) call.gpr_in[i] = value(i);
    for (uint64_t i = 0; i < 10; ++i) {
        const uint64_t halves[2] = {value(8 + 2 * i), value(9 + 2 * i)};
        std::memcpy(call.xmm_in[i], halves, 16);
    }
    win64_checked_call(&call);

    constexpr const char *gpr_names[] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
    std::string changed;
    for (size_t i = 0; i < 8; ++i)
        if (call.gpr_out[i] != call.gpr_in[i]) changed += std::string(" ") + gpr_names[i];
    for (size_t i = 0; i < 10; ++i)
        if (std::memcmp(call.xmm_out[i], call.xmm_in[i], 16) != 0)
            changed += " xmm" + std::to_string(i + 6);
    return changed;
}
