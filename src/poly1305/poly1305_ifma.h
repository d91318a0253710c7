// The sixteen-lane AVX-512 IFMA path: the lanes' steps over three limbs of
// 44, 44 and 42 bits with the radix conversions they need (poly1305_ifma.cpp),
// and the lanes set up from and summed back into a state (poly1305_lanes.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "poly1305.h"

#if POLY1305_IFMA
// Runs shorter than one group of sixteen blocks stay scalar: the powers of r
// and the lanes' final multiply cost about as much as sixteen scalar blocks,
// and from there the lanes win, the last partial group included
// (docs/performance.md).
constexpr size_t poly1305_ifma_min_blocks = 16;

// Whether the IFMA path runs here: the processor's AVX-512 F, VL, DQ and
// IFMA with the system's zmm state, or a portable build.
bool poly1305_ifma_available();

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
// sums[2] <= 2^46 + 2^16. Needs at least one group absorbed.
void poly1305_ifma_end(poly1305_lanes *lanes, uint64_t sums[3]);
// The lanes' record zeroed by vector stores.
void poly1305_ifma_wipe(poly1305_lanes *lanes);

// Radix 2^64 (below 2^131) to 44-bit limbs, and limbs below 2^61 each (the
// lanes' sums, carried or not) back to radix 2^64 with bits 130 and up folded
// in (h below 2^130 + 2^23, h[2] <= 4).
void poly1305_limbs44_from_radix64(const uint64_t h[3], uint64_t l[3]);
void poly1305_limbs44_to_radix64(const uint64_t l[3], uint64_t h[3]);

// The vector steps alone, for the limb-bound tests, on eight lanes of
// limbs: a * b mod p carried; the carry of column sums (each below 2^56);
// the limbs of eight blocks in the unpacked lane order; a * b as column sums,
// not carried (each below 2^54), as the AEAD's one-pass kernel sums its lanes;
// and the step of four groups, m + a[0] b[0] + .. + a[3] b[3] mod p, as
// column sums (each below 2^56) and carried.
void poly1305_ifma_multiply_lanes(const uint64_t a[3][8], const uint64_t b[3][8],
                                  uint64_t out[3][8]);
void poly1305_ifma_carry_lanes(uint64_t c[3][8]);
void poly1305_ifma_split_lanes(const uint8_t msg[128], uint64_t out[3][8]);
void poly1305_ifma_columns_lanes(const uint64_t a[3][8], const uint64_t b[3][8],
                                 uint64_t out[3][8]);
void poly1305_ifma_four_products_lanes(const uint64_t a[4][3][8], const uint64_t b[4][3][8],
                                       const uint64_t m[3][8], uint64_t columns[3][8],
                                       uint64_t carried[3][8]);

// The lanes from the state's key and accumulator, and the lanes' sum back
// into the state's accumulator (the lanes wiped). Not inlined: what they
// spill lies below their caller's frame, where its wipe of the stack
// reaches.
void poly1305_ifma_start(poly1305_lanes *lanes, const poly1305_state *state);
void poly1305_ifma_finish(poly1305_lanes *lanes, poly1305_state *state);

// One run of 16 or more blocks in lanes of its own, started and summed here.
void poly1305_absorb_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks);

// Whole blocks (at least 16) through the lanes, whatever their number: what
// poly1305_blocks does from 16 blocks on, for tests.
void poly1305_blocks_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks);
#endif
