// Poly1305 (RFC 8439, section 2.5), the one-time authenticator, with the
// accumulator in three 64-bit limbs and products in unsigned __int128.
#pragma once

#include <cstddef>
#include <cstdint>

struct poly1305_state {
    uint64_t r0, r1; // r, clamped
    uint64_t s1;     // r1 + r1 / 4: r1 * 2^128 folded back by 2^130 = 5 (mod p)
    uint64_t h0, h1, h2;
    uint64_t pad0, pad1; // s, added at the end
};

// From the 32-byte one-time key r || s.
void poly1305_init(poly1305_state *state, const uint8_t key[32]);

// Absorbs `blocks` whole 16-byte blocks, each with the 2^128 bit set.
void poly1305_blocks(poly1305_state *state, const uint8_t *msg, size_t blocks);

// Absorbs len bytes, the last partial block zero-padded to 16 bytes and taken
// as a whole one: the AEAD's layout (RFC 8439, section 2.8).
void poly1305_padded(poly1305_state *state, const uint8_t *msg, size_t len);

// The tag of a message whose whole blocks went through poly1305_blocks and
// whose last 0 to 15 bytes are `rest`, padded as section 2.5 pads them. The
// state is wiped.
void poly1305_finish(poly1305_state *state, const uint8_t *rest, size_t rest_len, uint8_t tag[16]);

// One message, one key: the whole of section 2.5.
void poly1305_mac(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t tag[16]);

// The vector run's radix conversions, apart so that tests reach their carry
// steps with constructed limbs. h < 2^131 to five 26-bit limbs (the top one
// below 2^27); and five limbs below 2^29 each back to radix 2^64, carried and
// partly reduced (h2 <= 4, as the scalar steps leave it). The second
// clobbers l.
void poly1305_to_limbs26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5]);
void poly1305_from_limbs26(uint64_t l[5], uint64_t *h0, uint64_t *h1, uint64_t *h2);

// The eight-lane AVX2 path, on x86-64 vector builds with GCC or clang (the
// cipher kernels' condition), chosen at run time where the processor has it.
#include "chacha20/kernels/chacha20_kernels.h"

#define POLY1305_AVX2 CHACHA20_X86_KERNELS
#if POLY1305_AVX2
// Absorbs 8 * pairs whole blocks (pairs >= 1) into the accumulator h, in
// 26-bit limbs; on return the limbs are carried only partly (each below
// 2^29). powers[k] holds the 26-bit limbs of r^(k + 1), partly reduced.
void poly1305_avx2(uint64_t h[5], const uint32_t powers[4][5], const uint8_t *msg, size_t pairs);
// The same, storing the bytes it reads, 128 * pairs, to copy: what it absorbs
// is what it stored, however msg changes meanwhile.
void poly1305_avx2_copy(uint64_t h[5], const uint32_t powers[4][5], const uint8_t *msg,
                        uint8_t *copy, size_t pairs);
#endif

// The sixteen-lane AVX-512 IFMA path (poly1305_ifma.cpp), on the same builds
// as the AVX2 one; in a CHACHA20_AVX512_SIMDE build it is portable code.
#define POLY1305_IFMA CHACHA20_X86_KERNELS
#if POLY1305_IFMA
// The lanes between calls: each register set's three limbs (44, 44 and 42
// bits) for lanes 0..7, set A (h[0], powers[0]) and set B. Holds the key's
// powers and the accumulators: wiped by its owner after poly1305_ifma_end.
struct poly1305_lanes {
    uint64_t h[2][3][8];      // accumulators
    uint64_t powers[2][3][8]; // the final powers, in the lanes' block order
    uint64_t step[3][8];      // r^16 in every lane
    uint64_t started;         // whether a group has been absorbed
};

// The lanes for a run starting from accumulator h (44-bit limbs), given
// r..r^4 in 44-bit limbs, limb by limb: powers[i][k] is limb i of r^(k + 1),
// each power below 2^131.
void poly1305_ifma_begin(poly1305_lanes *lanes, const uint64_t powers[3][4], const uint64_t h[3]);
// Absorbs 16 * groups whole blocks (groups >= 1), each with the 2^128 bit set.
void poly1305_ifma_blocks(poly1305_lanes *lanes, const uint8_t *msg, size_t groups);
// The same, storing the bytes it reads, 256 * groups, to copy.
void poly1305_ifma_blocks_copy(poly1305_lanes *lanes, const uint8_t *msg, uint8_t *copy,
                               size_t groups);
// Absorbs 1 to 15 whole blocks after at least one group, the last before
// poly1305_ifma_end.
void poly1305_ifma_tail(poly1305_lanes *lanes, const uint8_t *msg, size_t blocks);
// The accumulator, congruent mod p, as three limb sums: value
// sums[0] + 2^44 sums[1] + 2^88 sums[2], sums[0], sums[1] <= 2^48,
// sums[2] <= 2^46 + 2^14. Needs at least one group absorbed.
void poly1305_ifma_end(poly1305_lanes *lanes, uint64_t sums[3]);

// Radix 2^64 (below 2^131) to 44-bit limbs, and limbs as poly1305_ifma_end
// leaves them back to radix 2^64 with bits 130 and up folded in (h below
// 2^130 + 160, h[2] <= 4).
void poly1305_limbs44_from_radix64(const uint64_t h[3], uint64_t l[3]);
void poly1305_limbs44_to_radix64(const uint64_t l[3], uint64_t h[3]);

// The vector steps alone, for the limb-bound tests, on eight lanes of
// limbs: a * b mod p carried; the carry of column sums (each below 2^54);
// the limbs of eight blocks in the unpacked lane order.
void poly1305_ifma_multiply_lanes(const uint64_t a[3][8], const uint64_t b[3][8],
                                  uint64_t out[3][8]);
void poly1305_ifma_carry_lanes(uint64_t c[3][8]);
void poly1305_ifma_split_lanes(const uint8_t msg[128], uint64_t out[3][8]);

// Whole blocks (at least 16) through the lanes, whatever their number: what
// poly1305_blocks does from 16 blocks on, for tests.
void poly1305_blocks_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks);

// Whether the IFMA path runs here: the processor's AVX-512 F, VL, DQ and
// IFMA with the system's zmm state, or a portable build.
bool poly1305_ifma_available();
#endif

// A long run of padded pieces (the AEAD's chunks of ciphertext) into one
// state, with the vector lanes and the key's powers kept between pieces where
// the IFMA path runs. Pieces are multiples of 256 bytes but for the last.
struct poly1305_run {
    poly1305_state *state;
#if POLY1305_IFMA
    poly1305_lanes lanes;
    bool lanes_on; // lanes started, not yet summed
#endif
};
// For len bytes in all; computes the powers of r where the lanes will run.
void poly1305_run_begin(poly1305_run *run, poly1305_state *state, size_t len);
// As poly1305_padded.
void poly1305_run_padded(poly1305_run *run, const uint8_t *msg, size_t len);
// Copies len bytes of msg to copy, reading each byte once, and absorbs the
// copy as poly1305_run_padded would: what is MACed is what was copied, even
// if msg changes meanwhile. copy must not overlap msg.
void poly1305_run_padded_copy(poly1305_run *run, const uint8_t *msg, uint8_t *copy, size_t len);
// Everything absorbed into the state; the lanes are wiped.
void poly1305_run_end(poly1305_run *run);
