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
// keep rsp 16-byte aligned at the call. Offsets are those of win64_call, as
// the assertions above pin them.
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
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 80 + 16 * (\n - 6)(%rsp)
    .endr
    movq %rcx, 64(%rsp)
    .irp k, 0, 1, 2, 3
    movq 40 + 8 * \k(%rcx), %rax
    movq %rax, 32 + 8 * \k(%rsp)
    .endr
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 136 + 16 * (\n - 6)(%rcx), %xmm\n
    .endr
    .set win64_at, 72
    .irp r, rbx, rbp, rdi, rsi, r12, r13, r14, r15
    movq win64_at(%rcx), %\r
    .set win64_at, win64_at + 8
    .endr
    movq 0(%rcx), %rax
    movq 16(%rcx), %rdx
    movq 24(%rcx), %r8
    movq 32(%rcx), %r9
    movq 8(%rcx), %rcx
    callq *%rax
    movq 64(%rsp), %r11
    movq %rax, 520(%r11)
    .set win64_at, 296
    .irp r, rbx, rbp, rdi, rsi, r12, r13, r14, r15
    movq %\r, win64_at(%r11)
    .set win64_at, win64_at + 8
    .endr
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups %xmm\n, 360 + 16 * (\n - 6)(%r11)
    .endr
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movups 80 + 16 * (\n - 6)(%rsp), %xmm\n
    .endr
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
