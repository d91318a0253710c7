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

// Constants, key and nonce into words; the counter words are left alone.
void chacha20_load_words(chacha20_state *state, const uint8_t key[32], const uint8_t *nonce,
                         size_t nonce_len);

// Computes the block for the current words into state->keystream, sets
// keystream_pos to 0 and advances the counter (none with a 16-byte nonce).
// working receives the state after the 20 rounds, before the feed-forward.
// Returns CHACHA20_E_EXHAUSTED when the advance wraps the counter to zero.
int chacha20_block(chacha20_state *state, uint32_t working[16]);

// HChaCha20 in a record of the caller's, which is left wiped.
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
