// The stack switch of win64_call_on_stack.h, for x86-64 Windows (mingw-w64,
// AT&T syntax). rbp, callee-saved, keeps the original stack pointer across
// the call.
#include "win64_call_on_stack.h"

__asm__(R"(
    .text
    .globl win64_call_on_stack
    .def win64_call_on_stack; .scl 2; .type 32; .endef
win64_call_on_stack:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %r8
    leaq -32(%r8), %rsp
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    movq %rbp, %rsp
    popq %rbp
    retq
)");
