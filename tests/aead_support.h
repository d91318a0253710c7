// The two AEAD forms behind one shape, for tests that run over both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chacha20poly1305.h"
#include "hex.h"

using aead_seal_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t,
                             const uint8_t *, uint8_t *, size_t, uint8_t *);
using aead_open_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t,
                             const uint8_t *, uint8_t *, size_t, const uint8_t *);

struct AeadForm {
    const char *name;
    size_t nonce_size;
    aead_seal_fn seal;
    aead_open_fn open;
};

inline constexpr AeadForm aead_forms[] = {
    {"chacha20poly1305", 12, chacha20poly1305_seal, chacha20poly1305_open},
    {"xchacha20poly1305", 24, xchacha20poly1305_seal, xchacha20poly1305_open},
};

// ciphertext || tag, or empty when the status is not CHACHA20_OK.
inline Bytes seal(const AeadForm &form, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                  const Bytes &plaintext) {
    Bytes sealed(plaintext.size() + 16);
    if (form.seal(key.data(), nonce.data(), aad.data(), aad.size(), plaintext.data(), sealed.data(),
                  plaintext.size(), sealed.data() + plaintext.size()) != CHACHA20_OK)
        sealed.clear();
    return sealed;
}

// The status of opening sealed (ciphertext || tag); plaintext gets what out held.
inline int open(const AeadForm &form, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                const Bytes &sealed, Bytes &plaintext) {
    const size_t len = sealed.size() - 16;
    plaintext.assign(len, 0xa5);
    return form.open(key.data(), nonce.data(), aad.data(), aad.size(), sealed.data(),
                     plaintext.data(), len, sealed.data() + len);
}
