// The functions whose frames may hold secrets that the compiler spilled of
// its own accord, and the bytes of stack their caller overwrites just below
// its own frame once each has returned (secure_wipe_stack). A size of 0 marks
// a function that keeps its secrets in registers and in named buffers it
// wipes itself; its frame is then held to callee-saved registers and those
// buffers, whose size NAME_own_buffers gives where they are larger than a
// few vectors.
//
// Frames are the compiler's choice. tests/check_frames.py compares each size
// here with the function's frame (-fstack-usage) at -O2 and -O3 for the
// build's target, and fails when a wipe does not cover the frame with room to
// spare; every function of a kernel's file must be listed. The stack-wipe
// test finds what a frame leaves behind where it runs.
#pragma once

#include <cstddef>

constexpr size_t chacha20_block_rounds_stack_wipe = 320;
constexpr size_t hchacha20_rounds_stack_wipe = 320;
constexpr size_t chacha20_x1_ssse3_block_stack_wipe = 0;
constexpr size_t chacha20_x1_ssse3_stack_wipe = 0;
constexpr size_t chacha20_rows_avx2_stack_wipe = 0;
constexpr size_t chacha20_x4_sse2_stack_wipe = 1408;
constexpr size_t chacha20_x4_neon_stack_wipe = 0;
constexpr size_t chacha20_x1_avx512_block_stack_wipe = 0;
constexpr size_t chacha20_x1_avx512_stack_wipe = 0;
constexpr size_t chacha20_rows_avx512_stack_wipe = 0;
constexpr size_t chacha20_rows_avx512_partial_stack_wipe = 0;
constexpr size_t chacha20_x16_avx512_stack_wipe = 0;
// The eight-lane kernel's frame holds keystream that the compiler spilled
// from vector registers. On Win64 the row-layout kernel, which it calls for a
// final 1 to 4 blocks, saves the callee-saved xmm6 to xmm15 below it while
// they still hold the last group's keystream. So both frames are overwritten
// once the kernel has returned: its own (1184 bytes with mingw, 904 with GCC
// for System V) and the row-layout kernel's below it (304 with mingw).
constexpr size_t chacha20_x8_avx2_stack_wipe = 1600;
// The 32-block kernel's frame holds its scratch (counter lanes, and the
// second group's keystream, which it wipes itself before it returns). On
// Win64 the frames below it hold keystream: the row-layout kernel, which it
// calls for a final 1 to 16 blocks, saves the callee-saved xmm6 to xmm15
// while they still hold the last group's keystream. So the frames are
// overwritten once the kernel has returned: its own (832 bytes with mingw,
// 640 with GCC for System V) and the row-layout kernel's below it (240).
constexpr size_t chacha20_x32_avx512_stack_wipe = 1280;
constexpr size_t chacha20_x32_avx512_own_buffers = 512;
// Poly1305: the vector run (five registers each of r^4, r^8 and their
// multiples by 5, with the lanes) wiped after each call of it, and the scalar
// runs, whose frame spills r, r1 + r1 / 4 and the accumulator, wiped once by
// the AEAD after its last MAC call (the callers between, poly1305_padded,
// poly1305_blocks and poly1305_finish, add well under the margin). The
// vector run's frame is 1376 bytes with mingw (1360 for the copying form),
// 1096 with GCC for System V.
constexpr size_t poly1305_avx2_stack_wipe = 1472;
constexpr size_t poly1305_avx2_copy_stack_wipe = 1472; // the same registers, the copy stored
constexpr size_t absorb_blocks_stack_wipe = 832;
// The IFMA Poly1305: the vector functions keep their lanes in registers (no
// spills) and in the caller's poly1305_lanes, which poly1305_ifma_finish
// wipes. poly1305_absorb_ifma holds those lanes itself and overwrites the
// stack below it, where poly1305_ifma_start leaves the scalar powers of r
// and poly1305_ifma_finish the lanes' sum (poly1305_ifma_start's wipe size,
// which covers both). Where the AEAD keeps the lanes across chunks
// (poly1305_run_*), its one wipe after the MAC (absorb_blocks_stack_wipe)
// reaches the frames of poly1305_ifma_start and poly1305_ifma_finish below
// poly1305_run_padded.
constexpr size_t poly1305_ifma_begin_stack_wipe = 0;
constexpr size_t poly1305_ifma_blocks_stack_wipe = 0;
constexpr size_t poly1305_ifma_blocks_copy_stack_wipe = 0;
constexpr size_t poly1305_ifma_end_stack_wipe = 0;
constexpr size_t poly1305_ifma_wipe_stack_wipe = 0;
// The last partial group, copied into a buffer of 256 bytes that it wipes.
constexpr size_t poly1305_ifma_tail_stack_wipe = 0;
constexpr size_t poly1305_ifma_tail_own_buffers = 256;
constexpr size_t poly1305_ifma_start_stack_wipe = 640;
constexpr size_t poly1305_ifma_finish_stack_wipe = 512;
constexpr size_t poly1305_absorb_ifma_stack_wipe = 0;
constexpr size_t poly1305_absorb_ifma_own_buffers = 1216;
// The IFMA steps apart, for the tests that reach them with constructed limbs:
// no vector spills, and not on the AEAD's path.
constexpr size_t poly1305_limbs44_from_radix64_stack_wipe = 0;
constexpr size_t poly1305_limbs44_to_radix64_stack_wipe = 0;
constexpr size_t poly1305_ifma_multiply_lanes_stack_wipe = 0;
constexpr size_t poly1305_ifma_carry_lanes_stack_wipe = 0;
constexpr size_t poly1305_ifma_split_lanes_stack_wipe = 0;
constexpr size_t poly1305_ifma_columns_lanes_stack_wipe = 0;
constexpr size_t poly1305_ifma_four_products_lanes_stack_wipe = 0;
// The AEAD's one-pass kernels, one for each number of sets of the cipher and
// form (RFC 8439's nonce, XChaCha20's, the secretstream's push and pull):
// their frames hold all of the call's secrets (the table of powers of r, the
// key block's words, the accumulators, what the compiler spilled of the
// rows), which their caller overwrites once each has returned, by vector
// stores. Each size covers the larger of the kernel's frames with GCC for
// System V and with mingw (about 1.1 to 4.4 KiB), with a margin.
constexpr size_t aead_one_pass_avx512_available_stack_wipe = 0;
constexpr size_t aead_one_pass_seal_avx512_x1_stack_wipe = 1536;
constexpr size_t aead_one_pass_open_avx512_x1_stack_wipe = 1856;
constexpr size_t aead_one_pass_seal_avx512_x2_stack_wipe = 2176;
constexpr size_t aead_one_pass_open_avx512_x2_stack_wipe = 3072;
constexpr size_t aead_one_pass_seal_avx512_x3_stack_wipe = 2560;
constexpr size_t aead_one_pass_open_avx512_x3_stack_wipe = 2560;
constexpr size_t aead_one_pass_seal_avx512_x4_stack_wipe = 3456;
constexpr size_t aead_one_pass_open_avx512_x4_stack_wipe = 3520;
constexpr size_t aead_one_pass_xseal_avx512_x1_stack_wipe = 1536;
constexpr size_t aead_one_pass_xopen_avx512_x1_stack_wipe = 1856;
constexpr size_t aead_one_pass_xseal_avx512_x2_stack_wipe = 2176;
constexpr size_t aead_one_pass_xopen_avx512_x2_stack_wipe = 3008;
constexpr size_t aead_one_pass_push_avx512_x1_stack_wipe = 1664;
constexpr size_t aead_one_pass_pull_avx512_x1_stack_wipe = 1664;
constexpr size_t aead_one_pass_push_avx512_x2_stack_wipe = 2304;
constexpr size_t aead_one_pass_pull_avx512_x2_stack_wipe = 2304;
constexpr size_t aead_one_pass_push_avx512_x3_stack_wipe = 2688;
constexpr size_t aead_one_pass_pull_avx512_x3_stack_wipe = 2688;
constexpr size_t aead_one_pass_push_avx512_x4_stack_wipe = 3456;
constexpr size_t aead_one_pass_pull_avx512_x4_stack_wipe = 3456;
constexpr size_t aead_one_pass_push_avx512_x5_stack_wipe = 4544;
constexpr size_t aead_one_pass_pull_avx512_x5_stack_wipe = 4544;
// The secretstream's MAC (r, the accumulator, message words spilled by the
// scalar runs), overwritten from the frame of push or pull once the MAC is
// done: this much stack below it, where the frames of its MAC's head and
// tail lay too when the compiler keeps them apart (on s390x each has a
// 160-byte save area). Not a function's frame: the check of frames skips it.
constexpr size_t secretstream_mac_stack_wipe = absorb_blocks_stack_wipe + 512;
