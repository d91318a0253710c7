// The trampoline of register_dump.h for the System V x86-64 ABI (Linux).
#include "register_dump.h"

#include "register_dump_x86_64.h"

#if defined(__x86_64__) && !defined(_WIN32)

// Frame: arguments 7 and 8 for the callee at 0 and 8, the dump's address at
// 16, a scratch slot at 24, vector_bytes at 32; six pushes and 40 bytes keep
// rsp 16-byte aligned at the call. After the return r11 is saved first and
// then carries the dump's address.
__asm__(R"(
    .text
    .globl register_dump_call
    .type register_dump_call, @function
register_dump_call:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $40, %rsp
    movq %rdx, 16(%rsp)
    movq %rcx, 32(%rsp)
    movq 48(%rsi), %rax
    movq %rax, 0(%rsp)
    movq 56(%rsi), %rax
    movq %rax, 8(%rsp)
    movq %rdi, %r11
)" REGISTER_DUMP_ZERO_VECTORS("%rcx") R"(
    movq 0(%rsi), %rdi
    movq 16(%rsi), %rdx
    movq 24(%rsi), %rcx
    movq 32(%rsi), %r8
    movq 40(%rsi), %r9
    movq 8(%rsi), %rsi
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %r10d, %r10d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    callq *%r11
    movq %r11, 24(%rsp)
    movq 16(%rsp), %r11
)" REGISTER_DUMP_SAVE("32(%rsp)") R"(
    movq 24(%rsp), %rcx
    movq %rcx, 80(%r11)
    addq $40, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    retq
    .size register_dump_call, . - register_dump_call
)");

#endif
