// Shapes of the published and cross-checked vectors; all bytes as hex.
#pragma once

#include <cstddef>
#include <cstdint>

struct BlockVector {
    const char *name, *key, *nonce;
    uint64_t counter;
    const char *keystream;
    const char *input_words;  // 16 words as 8 hex digits each, or empty
    const char *after_rounds; // the state after 20 rounds, or empty
};

struct StreamVector {
    const char *name, *key, *nonce;
    uint64_t counter; // block index of the first keystream byte
    const char *plaintext, *ciphertext;
};

struct HChaChaVector {
    const char *name, *key, *input, *subkey;
};

// One step of a replayed session: a seek, or an encrypt call of `length`
// bytes from `block`, `offset` that writes `out` (hex, as many bytes as may
// be written before the counter's end) and returns `status`.
struct ReplayStep {
    bool seek;
    uint32_t block_high, block_low, offset;
    size_t length;
    uint64_t block;
    int status;
    const char *out;
};

struct ReplaySession {
    const char *name, *key, *nonce;
    const ReplayStep *steps;
    size_t count;
};
