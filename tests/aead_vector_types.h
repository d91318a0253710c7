// Shapes of the Poly1305 and AEAD vectors; all bytes as hex.
#pragma once

struct Poly1305Vector {
    const char *name, *key, *msg, *tag; // key is r || s
};

struct AeadVector {
    const char *name, *key, *nonce, *aad, *plaintext;
    const char *sealed; // ciphertext || 16-byte tag
};
