// The trampoline of win64_checked_call.h, for x86-64 Windows (mingw-w64,
// AT&T syntax). It keeps its own caller's callee-saved registers in its
// frame, loads the test values, calls, and stores what came back.
#include "win64_checked_call.h"

#include <cstddef>

static_assert(offsetof(win64_call, args) == 8);
static_assert(offsetof(win64_call, gpr_in) == 48);
static_assert(offsetof(win64_call, xmm_in) == 112);
static_assert(offsetof(win64_call, gpr_out) == 272);
static_assert(offsetof(win64_call, xmm_out) == 336);
static_assert(offsetof(win64_call, result) == 496);

// Frame below the eight pushes: 32 bytes of shadow space and the fifth
// argument for the callee, the call record's address, this function's own
// xmm6..xmm15; 216 bytes keep rsp 16-byte aligned at the call.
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
    subq $216, %rsp
    movups %xmm6, 48(%rsp)
    movups %xmm7, 64(%rsp)
    movups %xmm8, 80(%rsp)
    movups %xmm9, 96(%rsp)
    movups %xmm10, 112(%rsp)
    movups %xmm11, 128(%rsp)
    movups %xmm12, 144(%rsp)
    movups %xmm13, 160(%rsp)
    movups %xmm14, 176(%rsp)
    movups %xmm15, 192(%rsp)
    movq %rcx, 40(%rsp)
    movq 40(%rcx), %rax
    movq %rax, 32(%rsp)
    movups 112(%rcx), %xmm6
    movups 128(%rcx), %xmm7
    movups 144(%rcx), %xmm8
    movups 160(%rcx), %xmm9
    movups 176(%rcx), %xmm10
    movups 192(%rcx), %xmm11
    movups 208(%rcx), %xmm12
    movups 224(%rcx), %xmm13
    movups 240(%rcx), %xmm14
    movups 256(%rcx), %xmm15
    movq 48(%rcx), %rbx
    movq 56(%rcx), %rbp
    movq 64(%rcx), %rdi
    movq 72(%rcx), %rsi
    movq 80(%rcx), %r12
    movq 88(%rcx), %r13
    movq 96(%rcx), %r14
    movq 104(%rcx), %r15
    movq 0(%rcx), %rax
    movq 16(%rcx), %rdx
    movq 24(%rcx), %r8
    movq 32(%rcx), %r9
    movq 8(%rcx), %rcx
    callq *%rax
    movq 40(%rsp), %r11
    movq %rax, 496(%r11)
    movq %rbx, 272(%r11)
    movq %rbp, 280(%r11)
    movq %rdi, 288(%r11)
    movq %rsi, 296(%r11)
    movq %r12, 304(%r11)
    movq %r13, 312(%r11)
    movq %r14, 320(%r11)
    movq %r15, 328(%r11)
    movups %xmm6, 336(%r11)
    movups %xmm7, 352(%r11)
    movups %xmm8, 368(%r11)
    movups %xmm9, 384(%r11)
    movups %xmm10, 400(%r11)
    movups %xmm11, 416(%r11)
    movups %xmm12, 432(%r11)
    movups %xmm13, 448(%r11)
    movups %xmm14, 464(%r11)
    movups %xmm15, 480(%r11)
    movups 48(%rsp), %xmm6
    movups 64(%rsp), %xmm7
    movups 80(%rsp), %xmm8
    movups 96(%rsp), %xmm9
    movups 112(%rsp), %xmm10
    movups 128(%rsp), %xmm11
    movups 144(%rsp), %xmm12
    movups 160(%rsp), %xmm13
    movups 176(%rsp), %xmm14
    movups 192(%rsp), %xmm15
    addq $216, %rsp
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
