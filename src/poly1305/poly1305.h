// Poly1305 (RFC 8439, section 2.5), the one-time authenticator: what the AEAD
// and the secretstream use. The accumulator is kept in three 64-bit limbs
// with products in unsigned __int128 (poly1305_scalar.h); long runs go
// through an AVX2 or an AVX-512 IFMA path where the processor has one
// (poly1305_dispatch.cpp chooses).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_features.h"

// The vector paths, on x86-64 vector builds with GCC or clang (the cipher
// kernels' condition), each chosen at run time where the processor has it:
// eight lanes with AVX2 (poly1305_avx2.h), sixteen with AVX-512 IFMA
// (poly1305_ifma.h; in a CHACHA20_AVX512_SIMDE build portable code).
#define POLY1305_AVX2 CHACHA20_X86_KERNELS
#define POLY1305_IFMA CHACHA20_X86_KERNELS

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

// 1 when the tags agree, 0 otherwise, without a branch on their bytes.
uint32_t poly1305_tags_equal(const uint8_t a[16], const uint8_t b[16]);

#if POLY1305_IFMA
// The IFMA path's lanes between calls: each register set's three limbs (44,
// 44 and 42 bits) for lanes 0..7, set A (h[0], powers[0]) and set B. Holds
// the key's powers and the accumulators: wiped by its owner after
// poly1305_ifma_end. Here because a run holds one.
struct poly1305_lanes {
    uint64_t h[2][3][8];      // accumulators
    uint64_t powers[2][3][8]; // the final powers, in the lanes' block order
    uint64_t steps[4][5];     // r^16, r^32, r^48 and r^64: limbs, then 20 times limbs 1, 2
    uint64_t started;         // whether a group has been absorbed
    uint64_t long_steps;      // whether r^32, r^48 and r^64 are there
};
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
