// The parts of register_dump.h's two x86-64 trampolines that do not depend
// on the calling convention, as assembly text: zeroing the vector registers
// before the call, and saving every register after it through r11, which
// holds the dump's address (r11's own value is the trampoline's to save).
// WIDTH is the operand that holds vector_bytes: 64, 32 or 16.
#pragma once

#define REGISTER_DUMP_ALL_32                                                                       \
    "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, "   \
    "25, 26, 27, 28, 29, 30, 31"
#define REGISTER_DUMP_FIRST_16 "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15"

#define REGISTER_DUMP_ZERO_VECTORS(WIDTH)                                                          \
    "cmpq $64, " WIDTH "\n jne 1f\n"                                                               \
    ".irp n, " REGISTER_DUMP_ALL_32 "\n vpxord %zmm\\n, %zmm\\n, %zmm\\n\n .endr\n jmp 3f\n"       \
    "1: cmpq $32, " WIDTH "\n jne 2f\n vzeroall\n jmp 3f\n"                                        \
    "2: .irp n, " REGISTER_DUMP_FIRST_16 "\n pxor %xmm\\n, %xmm\\n\n .endr\n"                      \
    "3:\n"

#define REGISTER_DUMP_SAVE(WIDTH)                                                                  \
    "movq %rax, 0(%r11)\n movq %rbx, 8(%r11)\n movq %rcx, 16(%r11)\n movq %rdx, 24(%r11)\n"        \
    "movq %rsi, 32(%r11)\n movq %rdi, 40(%r11)\n movq %rbp, 48(%r11)\n movq %r8, 56(%r11)\n"       \
    "movq %r9, 64(%r11)\n movq %r10, 72(%r11)\n movq %r12, 88(%r11)\n movq %r13, 96(%r11)\n"       \
    "movq %r14, 104(%r11)\n movq %r15, 112(%r11)\n"                                                \
    "cmpq $64, " WIDTH "\n jne 1f\n"                                                               \
    ".irp n, " REGISTER_DUMP_ALL_32 "\n vmovdqu64 %zmm\\n, 256 + 64 * \\n(%r11)\n .endr\n"         \
    "vzeroupper\n jmp 3f\n"                                                                        \
    "1: cmpq $32, " WIDTH "\n jne 2f\n"                                                            \
    ".irp n, " REGISTER_DUMP_FIRST_16 "\n vmovdqu %ymm\\n, 256 + 64 * \\n(%r11)\n .endr\n"         \
    "vzeroupper\n jmp 3f\n"                                                                        \
    "2: .irp n, " REGISTER_DUMP_FIRST_16 "\n movdqu %xmm\\n, 256 + 64 * \\n(%r11)\n .endr\n"       \
    "3:\n"
