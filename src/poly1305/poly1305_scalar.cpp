// Poly1305's key, its last block and the tag: the scalar code around the
// runs of blocks (poly1305_dispatch.cpp). The final reduction is a masked
// select, and nothing branches on the key, the message or the tag.
#include "poly1305_scalar.h"
#include "common/copy_bytes.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "poly1305.h"

void poly1305_init(poly1305_state *state, const uint8_t key[32]) {
    state->r0 = load64_le(key) & 0x0ffffffc0fffffff;
    state->r1 = load64_le(key + 8) & 0x0ffffffc0ffffffc;
    state->s1 = state->r1 + (state->r1 >> 2);
    state->h0 = state->h1 = state->h2 = 0;
    state->pad0 = load64_le(key + 16);
    state->pad1 = load64_le(key + 24);
}

void poly1305_finish(poly1305_state *state, const uint8_t *rest, size_t rest_len, uint8_t tag[16]) {
    if (rest_len != 0) {
        uint8_t block[16] = {};
        copy_short(block, rest, rest_len);
        block[rest_len] = 1;
        poly1305_absorb_scalar(state, block, 1, 0);
        secure_wipe(block, sizeof block);
    }
    poly1305_tag_of(state, tag);
    secure_wipe(state, sizeof *state);
}

void poly1305_mac(const uint8_t key[32], const uint8_t *msg, size_t len, uint8_t tag[16]) {
    poly1305_state state;
    poly1305_init(&state, key);
    poly1305_blocks(&state, msg, len / 16);
    poly1305_finish(&state, msg + len - len % 16, len % 16, tag);
}

uint32_t poly1305_tags_equal(const uint8_t a[16], const uint8_t b[16]) {
    uint32_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= uint32_t(a[i] ^ b[i]);
    __asm__("" : "+r"(diff)); // keep the compiler from an early exit
    return 1 & ((diff - 1) >> 8);
}
