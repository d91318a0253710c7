// Shapes of the published and cross-checked vectors; all bytes as hex.
#pragma once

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
