// The four exports: argument tests, then the construction.
#include "chacha20poly1305.h"

#include "aead_construction.h"
#include "chacha20/chacha20_state.h"
#include "common/call_used_registers.h"
#include "common/secure_wipe.h"

namespace {

// Tells whether a pointer the call needs is null. The lengths decide for the AAD and the data:
// with aad_len 0 a null aad passes, and with len 0 null in and out both pass, but len 5 with a
// null out counts as missing. Only null is caught; the sizes of the buffers are the caller's to
// get right.
bool missing(const uint8_t *key, const uint8_t *nonce, const void *tag, const uint8_t *aad,
             size_t aad_len, const uint8_t *in, const uint8_t *out, size_t len) {
    // The key, nonce and tag are tested whatever the lengths, since even an empty message has a
    // tag.
    return key == nullptr || nonce == nullptr || tag == nullptr ||
           (aad_len != 0 && aad == nullptr) || (len != 0 && (in == nullptr || out == nullptr));
}

int seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
         const uint8_t *in, uint8_t *out, size_t len, uint8_t *tag) {
    // Tested before the construction runs, so on this return nothing has been written to out or
    // tag.
    if (missing(key, nonce, tag, aad, aad_len, in, out, len)) return CHACHA20_E_NULL_ARG;
    // The 0 matches the one in open: both directions have to pass the same value for a sealed
    // message to open.
    return aead_seal_at(key, nonce, 0, aad, aad_len, in, out, len, tag);
}

// The tag is an input here, the one to check against, and the construction's result goes back to
// the caller unchanged.
int open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
         const uint8_t *in, uint8_t *out, size_t len, const uint8_t *tag) {
    if (missing(key, nonce, tag, aad, aad_len, in, out, len)) return CHACHA20_E_NULL_ARG;
    return aead_open_at(key, nonce, 0, aad, aad_len, in, out, len, tag);
}

// The nonce is XChaCha20's 24 bytes, against 12 for seal; a shorter buffer would pass the null
// test and be read past its end.
int xseal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
          const uint8_t *in, uint8_t *out, size_t len, uint8_t *tag) {
    if (missing(key, nonce, tag, aad, aad_len, in, out, len)) return CHACHA20_E_NULL_ARG;
    return aead_xseal(key, nonce, aad, aad_len, in, out, len, tag);
}

int xopen(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
          const uint8_t *in, uint8_t *out, size_t len, const uint8_t *tag) {
    if (missing(key, nonce, tag, aad, aad_len, in, out, len)) return CHACHA20_E_NULL_ARG;
    return aead_xopen(key, nonce, aad, aad_len, in, out, len, tag);
}

} // namespace

// Each export clears the registers once, after the construction and
// whichever kernel and Poly1305 path it ran (call_used_registers.h).
extern "C" CHACHA20_CLEARS_REGISTERS int
chacha20poly1305_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
                      const uint8_t *in, uint8_t *out, size_t len, uint8_t *tag) {
    // The null-argument result passes through here too, because the test sits in seal. An early
    // return added to the export itself would skip the clearing.
    return chacha20_registers_cleared(seal(key, nonce, aad, aad_len, in, out, len, tag));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
chacha20poly1305_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
                      const uint8_t *in, uint8_t *out, size_t len, const uint8_t *tag) {
    return chacha20_registers_cleared(open(key, nonce, aad, aad_len, in, out, len, tag));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
xchacha20poly1305_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
                       const uint8_t *in, uint8_t *out, size_t len, uint8_t *tag) {
    return chacha20_registers_cleared(xseal(key, nonce, aad, aad_len, in, out, len, tag));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
xchacha20poly1305_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_len,
                       const uint8_t *in, uint8_t *out, size_t len, const uint8_t *tag) {
    // As in the other exports, the int from the inner function is the export's own result.
    return chacha20_registers_cleared(xopen(key, nonce, aad, aad_len, in, out, len, tag));
}
