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
#include "chacha20_kernels.h"

#define POLY1305_AVX2 CHACHA20_X86_KERNELS
#if POLY1305_AVX2
// Absorbs 8 * pairs whole blocks (pairs >= 1) into the accumulator h, in
// 26-bit limbs; on return the limbs are carried only partly (each below
// 2^29). powers[k] holds the 26-bit limbs of r^(k + 1), partly reduced.
void poly1305_avx2(uint64_t h[5], const uint32_t powers[4][5], const uint8_t *msg, size_t pairs);
#endif
