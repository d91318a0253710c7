// The construction's ways forced one at a time (aead_path), for the tests
// that hold each of them to the oracles: on a processor with AVX-512 and IFMA
// the exports take the one-pass kernel up to 1 KiB and the general path
// only beyond it, or without those.
#pragma once

#include "aead_construction.h"
#include "aead_support.h"

struct AeadPathCase {
    const char *name;
    aead_path path;
};

inline constexpr AeadPathCase aead_forced_paths[] = {
    {"general", aead_path::general},
    {"one-pass AVX-512", aead_path::one_pass_avx512},
};

// ciphertext || tag by `path`, or empty when the status is not CHACHA20_OK.
inline Bytes seal_by(aead_path path, const AeadForm &form, const Bytes &key, const Bytes &nonce,
                     const Bytes &aad, const Bytes &plaintext) {
    Bytes sealed(plaintext.size() + 16);
    const size_t len = plaintext.size();
    const int status =
        form.nonce_size == 12
            ? aead_seal_at(key.data(), nonce.data(), 0, aad.data(), aad.size(), plaintext.data(),
                           sealed.data(), len, sealed.data() + len, path)
            : aead_xseal(key.data(), nonce.data(), aad.data(), aad.size(), plaintext.data(),
                         sealed.data(), len, sealed.data() + len, path);
    if (status != CHACHA20_OK) sealed.clear();
    return sealed;
}

// The status of opening sealed (ciphertext || tag) by `path`; plaintext gets
// what out held.
inline int open_by(aead_path path, const AeadForm &form, const Bytes &key, const Bytes &nonce,
                   const Bytes &aad, const Bytes &sealed, Bytes &plaintext) {
    const size_t len = sealed.size() - 16;
    plaintext.assign(len, 0xa5);
    return form.nonce_size == 12
               ? aead_open_at(key.data(), nonce.data(), 0, aad.data(), aad.size(), sealed.data(),
                              plaintext.data(), len, sealed.data() + len, path)
               : aead_xopen(key.data(), nonce.data(), aad.data(), aad.size(), sealed.data(),
                            plaintext.data(), len, sealed.data() + len, path);
}
