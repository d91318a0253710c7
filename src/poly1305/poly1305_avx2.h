// The eight-lane AVX2 path: the vector run over five 26-bit limbs
// (poly1305_avx2.cpp), and its set-up from and back to a state in radix 2^64
// (poly1305_limbs26.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "poly1305.h"

// h < 2^131 to five 26-bit limbs (the top one below 2^27); and five limbs
// below 2^29 each back to radix 2^64, carried and partly reduced (h2 <= 4,
// as the scalar steps leave it). The second clobbers l. Apart so that tests
// reach their carry steps with constructed limbs.
void poly1305_to_limbs26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5]);
void poly1305_from_limbs26(uint64_t l[5], uint64_t *h0, uint64_t *h1, uint64_t *h2);

#if POLY1305_AVX2
// Absorbs 8 * pairs whole blocks (pairs >= 1) into the accumulator h, in
// 26-bit limbs; on return the limbs are carried only partly (each below
// 2^29). powers[k] holds the 26-bit limbs of r^(k + 1), partly reduced.
void poly1305_avx2(uint64_t h[5], const uint32_t powers[4][5], const uint8_t *msg, size_t pairs);
// The same, storing the bytes it reads, 128 * pairs, to copy: what it absorbs
// is what it stored, however msg changes meanwhile.
void poly1305_avx2_copy(uint64_t h[5], const uint32_t powers[4][5], const uint8_t *msg,
                        uint8_t *copy, size_t pairs);

// Whether the AVX2 run takes `blocks` whole blocks: the processor has AVX2,
// and the run is long enough to repay the powers of r.
bool poly1305_avx2_takes(size_t blocks);

// 8 * pairs blocks through the vector run into the state, which also stores
// them to copy when that is not null. The stack that the run used is wiped.
void poly1305_absorb_avx2(poly1305_state *state, const uint8_t *msg, uint8_t *copy, size_t pairs);
#endif
