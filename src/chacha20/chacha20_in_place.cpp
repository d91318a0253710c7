// A context set up in place rather than on the heap, and the keystream of a
// one-shot message: what chacha20_init, HChaCha20, the AEAD and the
// secretstream build on.
#include "chacha20_state.h"
#include "common/endianness.h"
#include "common/xor_bytes.h"

void chacha20_set_up(chacha20_state *state, const uint8_t key[32], const uint8_t *nonce,
                     size_t nonce_len, uint32_t block) {
    // "expand 32-byte k" as four little-endian words.
    state->words[0] = 0x61707865;
    state->words[1] = 0x3320646e;
    state->words[2] = 0x79622d32;
    state->words[3] = 0x6b206574;
    for (size_t i = 0; i < 8; ++i) state->words[4 + i] = load32_le(key + 4 * i);
    // The nonce fills the last nonce_len / 4 words; what precedes it is counter.
    if (nonce_len == 8) state->words[13] = 0;
    if (nonce_len != 16) state->words[12] = block;
    const size_t first = 16 - nonce_len / 4;
    for (size_t i = first; i < 16; ++i) state->words[i] = load32_le(nonce + 4 * (i - first));
    state->nonce_size = nonce_len;
    state->keystream_pos = chacha20_block_size;
}

void chacha20_xor_through_last_block(chacha20_state *state, const uint8_t *in, uint8_t *out,
                                     size_t n) {
    const uint32_t block = state->words[12];
    if (chacha20_encrypt(state, in, out, n) == CHACHA20_E_EXHAUSTED) {
        const size_t done = size_t(64 * (uint64_t(0xffffffff) - block));
        xor_bytes(out + done, in + done, state->keystream, n - done);
    }
}
