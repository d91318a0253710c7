// The trampoline of register_dump.h for the Win64 calling convention
// (mingw-w64). It keeps its own caller's callee-saved registers, xmm6-15
// among them, and zeroes them all for the call.
#include "register_dump.h"

#include "register_dump_x86_64.h"

#if defined(__x86_64__) && defined(_WIN32)

// Frame: 32 bytes of shadow space and arguments 5 to 8 for the callee, the
// dump's address at 64, a scratch slot at 72, vector_bytes at 80, xmm6-15 of
// the caller at 96 .. 255; eight pushes and 264 bytes keep rsp 16-byte
// aligned at the call.
__asm__(R"(
    .text
    .globl register_dump_call
    .def register_dump_call; .scl 2; .type 32; .endef
register_dump_call:
    pushq %rbx
    pushq %rbp
    pushq %rdi
    pushq %rsi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $264, %rsp
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 96 + 16 * (\n - 6)(%rsp)
    .endr
    movq %r8, 64(%rsp)
    movq %r9, 80(%rsp)
    .irp k, 4, 5, 6, 7
    movq 8 * \k(%rdx), %rax
    movq %rax, 8 * \k(%rsp)
    .endr
    movq %rcx, %r11
    movq %rdx, %r10
)" REGISTER_DUMP_ZERO_VECTORS("%r9") R"(
    movq 0(%r10), %rcx
    movq 8(%r10), %rdx
    movq 16(%r10), %r8
    movq 24(%r10), %r9
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    xorl %esi, %esi
    xorl %r10d, %r10d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    callq *%r11
    movq %r11, 72(%rsp)
    movq 64(%rsp), %r11
)" REGISTER_DUMP_SAVE("80(%rsp)") R"(
    movq 72(%rsp), %rcx
    movq %rcx, 80(%r11)
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 96 + 16 * (\n - 6)(%rsp), %xmm\n
    .endr
    addq $264, %rsp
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

#endif
