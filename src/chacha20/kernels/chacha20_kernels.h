// Batch kernels: several consecutive keystream blocks at once, XORed straight
// into the output, for runs of whole blocks inside chacha20_encrypt. The
// scalar chacha20_block stays the reference every kernel must equal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chacha20/chacha20_state.h"
#include "common/cpu_features.h"

enum chacha20_kernel {
    chacha20_kernel_scalar,   // chacha20_block, one block per call
    chacha20_kernel_x1_ssse3, // one block in row layout, whole or partly used
    chacha20_kernel_x4_sse2,
    chacha20_kernel_rows_avx2, // two blocks per register, for runs of 2 to 4
    chacha20_kernel_x8_avx2,
    chacha20_kernel_x4_neon,
    chacha20_kernel_x16_avx512,  // one state word per zmm register, 16 blocks
    chacha20_kernel_x1_avx512,   // one block in row layout with vprold
    chacha20_kernel_rows_avx512, // four blocks per register, sets of them for 2 to 16
    chacha20_kernel_x32_avx512,  // two interleaved 16-lane groups, for long runs
};

// Every batch kernel, for the tests and fuzzers that run each one on its own;
// chacha20_kernel_available says which of them this build and processor have.
constexpr chacha20_kernel chacha20_batch_kernels[] = {
    chacha20_kernel_x1_ssse3,  chacha20_kernel_x4_sse2,     chacha20_kernel_rows_avx2,
    chacha20_kernel_x8_avx2,   chacha20_kernel_x4_neon,     chacha20_kernel_x16_avx512,
    chacha20_kernel_x1_avx512, chacha20_kernel_rows_avx512, chacha20_kernel_x32_avx512,
};
const char *chacha20_kernel_name(chacha20_kernel kernel);

bool chacha20_kernel_available(chacha20_kernel kernel);

// The kernel chacha20_encrypt gives a run of `blocks` whole blocks: with
// AVX-512 (F, VL, BW) the zmm row-layout kernel for 2 to 16 blocks and the
// 32-block one from 17; with AVX2 the row-layout kernel for 2 to 4 blocks and
// the eight-lane one from 5; without AVX2 the four-lane SSE2 kernel from 2.
// Fewer than 2 blocks, and only those, get the scalar answer without a query.
chacha20_kernel chacha20_kernel_for_run(size_t blocks);

// The path chacha20_encrypt gives a single new block, whole or partly used:
// with AVX-512VL the vprold one-block kernel, except where vector steps take
// two cycles (cpu_has_slow_vector_latency), which makes chacha20_block
// faster; else the SSSE3 one-block kernel, or chacha20_block without SSSE3.
chacha20_kernel chacha20_kernel_for_block();

// The kernel contract, the same for every width. For b = 0 .. blocks - 1,
// bytes 64 * b .. 64 * b + 63 of out become those of in XOR the block of
// `input` with its counter words 12 (low) and 13 (high) replaced by
// counter + b; the 64-bit sum carries from word 12 into word 13 lane by lane,
// and the feed-forward adds those 32-bit words as usual. last_keystream
// receives the keystream of the final block, as chacha20_block would leave
// it. blocks >= 1. out may equal in exactly; no alignment is needed.
//
// With a 12-byte nonce word 13 is nonce: the caller never asks for a run that
// reaches the counter's last value, so no carry into it happens. Only the
// signatures of the kernels meet the rest of the library: no vector type
// crosses a call.
void chacha20_run_kernel(chacha20_kernel kernel, const uint32_t input[16], uint64_t counter,
                         size_t blocks, const uint8_t *in, uint8_t *out,
                         uint8_t last_keystream[64]);

#if CHACHA20_X86_KERNELS
// One block, the one at `counter`: its 64 bytes of keystream go to keystream
// and the first len (at most 64) bytes of in, XORed with them, to out.
void chacha20_x1_ssse3_block(const uint32_t input[16], uint64_t counter, const uint8_t *in,
                             uint8_t *out, size_t len, uint8_t keystream[64]);
void chacha20_x1_ssse3(const uint32_t input[16], uint64_t counter, size_t blocks, const uint8_t *in,
                       uint8_t *out, uint8_t last_keystream[64]);
void chacha20_rows_avx2(const uint32_t input[16], uint64_t counter, size_t blocks,
                        const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]);
void chacha20_x4_sse2(const uint32_t input[16], uint64_t counter, size_t blocks, const uint8_t *in,
                      uint8_t *out, uint8_t last_keystream[64]);
void chacha20_x8_avx2(const uint32_t input[16], uint64_t counter, size_t blocks, const uint8_t *in,
                      uint8_t *out, uint8_t last_keystream[64]);
void chacha20_x1_avx512_block(const uint32_t input[16], uint64_t counter, const uint8_t *in,
                              uint8_t *out, size_t len, uint8_t keystream[64]);
void chacha20_x1_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                        const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]);
void chacha20_rows_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                          const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]);
// The same for a run whose last block is applied only for its first
// last_len (1 .. 64) bytes; nothing beyond them is read or written.
void chacha20_rows_avx512_partial(const uint32_t input[16], uint64_t counter, size_t blocks,
                                  size_t last_len, const uint8_t *in, uint8_t *out,
                                  uint8_t last_keystream[64]);
// Overwrites the stack that chacha20_x8_avx2's frame held, once it has
// returned (see chacha20_run_kernel).
void chacha20_x8_avx2_wipe_stack();
void chacha20_x16_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                         const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]);
void chacha20_x32_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                         const uint8_t *in, uint8_t *out, uint8_t last_keystream[64]);
#endif
#if CHACHA20_NEON_KERNELS
void chacha20_x4_neon(const uint32_t input[16], uint64_t counter, size_t blocks, const uint8_t *in,
                      uint8_t *out, uint8_t last_keystream[64]);
#endif

// chacha20_encrypt with every run of whole blocks forced to `kernel`, and
// single blocks to the one-block path only when `kernel` is that path (the
// scalar choice gives the block-at-a-time design). Internal: tests compare
// the paths.
int chacha20_encrypt_with(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t len,
                          chacha20_kernel kernel);
