// The trampoline of register_dump.h for s390x (the ELF ABI, Linux).
#include "register_dump.h"

#if defined(__s390x__)

// Frame: the callee's 160-byte register save area, arguments 6 to 8 at 160,
// the dump's address at 184, a scratch slot at 192, f8-f15 of the caller at
// 200 .. 263. r6-r15 go to the save area that the caller provides. The
// callee is called through r1; after the return r1 is saved first and then
// carries the dump's address. The floating-point registers go to the first 8
// bytes of each vector[n].
__asm__(R"(
    .text
    .globl register_dump_call
    .type register_dump_call, @function
register_dump_call:
    stmg %r6, %r15, 48(%r15)
    lgr %r1, %r15
    aghi %r15, -264
    stg %r1, 0(%r15)
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15
    std %f\n, 200 + 8 * (\n - 8)(%r15)
    .endr
    stg %r4, 184(%r15)
    mvc 160(24, %r15), 40(%r3)
    lgr %r1, %r2
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    lzdr %f\n
    .endr
    lg %r2, 0(%r3)
    lg %r4, 16(%r3)
    lg %r5, 24(%r3)
    lg %r6, 32(%r3)
    lg %r3, 8(%r3)
    .irp n, 0, 7, 8, 9, 10, 11, 12, 13
    lghi %r\n, 0
    .endr
    basr %r14, %r1
    stg %r1, 192(%r15)
    lg %r1, 184(%r15)
    stg %r0, 0(%r1)
    stmg %r2, %r13, 16(%r1)
    lg %r0, 192(%r15)
    stg %r0, 8(%r1)
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    std %f\n, 256 + 64 * \n(%r1)
    .endr
    lg %r0, 0(%r1)
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15
    ld %f\n, 200 + 8 * (\n - 8)(%r15)
    .endr
    lmg %r6, %r15, 264 + 48(%r15)
    br %r14
    .size register_dump_call, . - register_dump_call
)");

#endif
