// The secretstream exports: argument tests, then the construction.
#include "secretstream.h"

#include "common/call_used_registers.h"
#include "common/secure_wipe.h"
#include "secretstream_construction.h"

namespace {

// A null pointer counts as missing only when its length is not 0, so empty ad or an empty message
// may come as null. `len` is the plaintext length for pull as well as push.
bool missing_message(const uint8_t *ad, size_t ad_len, const uint8_t *in, const uint8_t *out,
                     size_t len) {
    return (ad_len != 0 && ad == nullptr) || (len != 0 && (in == nullptr || out == nullptr));
}

// Both init exports come here, since the two ends of a stream begin from the same record: equal
// key and header give equal states.
int start(secretstream_state *state, const uint8_t *key, const uint8_t *header) {
    if (state == nullptr || key == nullptr || header == nullptr) return CHACHA20_E_NULL_ARG;
    secretstream_start(state, key, header);
    return CHACHA20_OK;
}

int push(secretstream_state *state, uint8_t *out, const uint8_t *in, size_t len, const uint8_t *ad,
         size_t ad_len, uint8_t tag) {
    // `out` gets a test of its own because the tag byte and the MAC are written even for an empty
    // message, where missing_message lets a null `out` pass.
    if (state == nullptr || out == nullptr || missing_message(ad, ad_len, in, out, len)) {
        return CHACHA20_E_NULL_ARG;
    }
    // Refused before the construction runs, so neither the state nor `out` has changed.
    if (uint64_t(len) > SECRETSTREAM_MESSAGEBYTES_MAX) return CHACHA20_E_EXHAUSTED;
    secretstream_push_message(state, out, in, len, ad, ad_len, tag);
    return CHACHA20_OK;
}

int pull(secretstream_state *state, uint8_t *out, uint8_t *tag, const uint8_t *in, size_t in_len,
         const uint8_t *ad, size_t ad_len) {
    // Clamped so that a short input cannot wrap round: with 17 bytes of overhead, in_len 20 gives
    // 3 and in_len 5 gives 0.
    const size_t len = in_len < SECRETSTREAM_ABYTES ? 0 : in_len - SECRETSTREAM_ABYTES;
    // missing_message looks at `in` only when there is plaintext, so an input of 1 to 17 bytes
    // needs this separate test. A null `in` with in_len 0 passes and ends as
    // CHACHA20_E_AUTHENTICATION below.
    if (state == nullptr || tag == nullptr || (in_len != 0 && in == nullptr) ||
        missing_message(ad, ad_len, in, out, len)) {
        return CHACHA20_E_NULL_ARG;
    }
    if (uint64_t(len) > SECRETSTREAM_MESSAGEBYTES_MAX) return CHACHA20_E_EXHAUSTED;
    // Too short to hold the tag byte and the MAC: no message of this stream.
    if (in_len < SECRETSTREAM_ABYTES) return CHACHA20_E_AUTHENTICATION;
    // The construction subtracts SECRETSTREAM_ABYTES without a clamp and relies on the test above.
    // When the MAC does not match, the state and *tag stay as they were and `out` is zeroed, so
    // the stream can still take the right message.
    return secretstream_pull_message(state, out, tag, in, in_len, ad, ad_len);
}

// Nothing in the messages tells of this rekey: the other end must make the same call at the same
// point of the stream, or its next pull fails.
int rekey(secretstream_state *state) {
    if (state == nullptr) return CHACHA20_E_NULL_ARG;
    secretstream_rekey_now(state);
    return CHACHA20_OK;
}

int wipe(secretstream_state *state) {
    if (state == nullptr) return CHACHA20_E_NULL_ARG;
    // The whole record goes, key, counter and inonce, so the state needs an init before it is used
    // again.
    secure_wipe(state, sizeof *state);
    return CHACHA20_OK;
}

} // namespace

// Each export clears the registers once, after the construction, as the
// AEAD's do (call_used_registers.h): init leaves HChaCha20's words and the
// stream key, push and pull the keystream and Poly1305's, rekey the new key.
extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_init_push(secretstream_state *state, const uint8_t *key,
                                         const uint8_t *header) {
    return chacha20_registers_cleared(start(state, key, header));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_init_pull(secretstream_state *state, const uint8_t *key,
                                         const uint8_t *header) {
    return chacha20_registers_cleared(start(state, key, header));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_push(secretstream_state *state, uint8_t *out, const uint8_t *in,
                                    size_t len, const uint8_t *ad, size_t ad_len, uint8_t tag) {
    return chacha20_registers_cleared(push(state, out, in, len, ad, ad_len, tag));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_pull(secretstream_state *state, uint8_t *out, uint8_t *tag,
                                    const uint8_t *in, size_t in_len, const uint8_t *ad,
                                    size_t ad_len) {
    return chacha20_registers_cleared(pull(state, out, tag, in, in_len, ad, ad_len));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_rekey(secretstream_state *state) {
    return chacha20_registers_cleared(rekey(state));
}

extern "C" CHACHA20_CLEARS_REGISTERS int
secretstream_xchacha20poly1305_wipe(secretstream_state *state) {
    return chacha20_registers_cleared(wipe(state));
}
