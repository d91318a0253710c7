// The cipher context and the internal routines that share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chacha20.h"

// words, by nonce length (c = constant, k = key, n = nonce, b = counter):
//
//            8-byte          12-byte         16-byte (HChaCha20)
//   0..3     c c c c         c c c c         c c c c
//   4..7     k k k k         k k k k         k k k k
//   8..11    k k k k         k k k k         k k k k
//   12..15   b_lo b_hi n n   b n n n         n n n n
//
// The counter holds the index of the block chacha20_block produces next.
struct chacha20_state {
    uint32_t words[16];
    size_t nonce_size;      // 8, 12 or 16, as given to chacha20_init
    uint32_t keystream_pos; // bytes of keystream used; 64 = nothing buffered
    uint8_t keystream[64];  // the current block, serialised little-endian
};

constexpr uint32_t chacha20_block_size = 64;

// Sets a context up in place, as chacha20_init does on the heap: constants,
// key and nonce (8, 12 or 16 bytes, as chacha20_init takes it) into words,
// the counter at `block` (word 12; word 13, the counter's high word with an
// 8-byte nonce, at 0; no counter with 16 bytes) and nothing buffered.
void chacha20_set_up(chacha20_state *state, const uint8_t key[32], const uint8_t *nonce,
                     size_t nonce_len, uint32_t block);

// XORs the next n bytes of keystream, from a block boundary. Unlike
// chacha20_encrypt, this may use the counter's last block: it is for
// one-shot messages (the AEAD's, the secretstream's), which no later call
// can carry past the wrap to block 0 (chacha20_encrypt stops before that
// block and leaves it in the context's buffer).
void chacha20_xor_through_last_block(chacha20_state *state, const uint8_t *in, uint8_t *out,
                                     size_t n);

// Computes the block for the current words into state->keystream, sets
// keystream_pos to 0 and advances the counter (none with a 16-byte nonce).
// working receives the state after the 20 rounds, before the feed-forward.
// Returns CHACHA20_E_EXHAUSTED when the advance wraps the counter to zero.
int chacha20_block(chacha20_state *state, uint32_t working[16]);

// HChaCha20 in a context of the caller's, which is left wiped.
void hchacha20_with(chacha20_state *scratch, const uint8_t key[32], const uint8_t nonce[16],
                    uint8_t subkey[32]);

inline bool chacha20_has_counter(const chacha20_state *state) {
    return state->nonce_size == 8 || state->nonce_size == 12;
}

// True once the counter has wrapped and the last block has been produced: only
// exhaustion leaves a zero counter next to a freshly produced block (a new
// context has nothing buffered). Such a context would restart at block 0.
inline bool chacha20_exhausted(const chacha20_state *state) {
    const bool counter_zero =
        state->words[12] == 0 && (state->nonce_size == 12 || state->words[13] == 0);
    return counter_zero && state->keystream_pos < chacha20_block_size;
}
