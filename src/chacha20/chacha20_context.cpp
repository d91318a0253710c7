// Creating and releasing a cipher context.
#include <cstdlib>

#include "common/call_used_registers.h"
#include "chacha20_state.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"

void chacha20_load_words(chacha20_state *state, const uint8_t key[32], const uint8_t *nonce,
                         size_t nonce_len) {
    // "expand 32-byte k" as four little-endian words.
    state->words[0] = 0x61707865;
    state->words[1] = 0x3320646e;
    state->words[2] = 0x79622d32;
    state->words[3] = 0x6b206574;
    for (size_t i = 0; i < 8; ++i) state->words[4 + i] = load32_le(key + 4 * i);
    // The nonce fills the last nonce_len / 4 words; what precedes it is counter.
    const size_t first = 16 - nonce_len / 4;
    for (size_t i = first; i < 16; ++i) state->words[i] = load32_le(nonce + 4 * (i - first));
}

namespace {

int init(chacha20_state **state_out, const uint8_t *key, size_t key_len, const uint8_t *nonce,
         size_t nonce_len) {
    if (state_out == nullptr || nonce == nullptr) return CHACHA20_E_NULL_ARG;
    if (key == nullptr || key_len != 32) return CHACHA20_E_KEY_LENGTH;
    if (nonce_len != 8 && nonce_len != 12 && nonce_len != 16) return CHACHA20_E_NONCE_LENGTH;

    auto *state = static_cast<chacha20_state *>(std::calloc(1, sizeof(chacha20_state)));
    *state_out = state;
    if (state == nullptr) return CHACHA20_E_NOMEM;

    chacha20_load_words(state, key, nonce, nonce_len); // counter stays 0
    state->nonce_size = nonce_len;
    state->keystream_pos = chacha20_block_size;
    return CHACHA20_OK;
}

int destroy(chacha20_state *state) {
    if (state == nullptr) return CHACHA20_E_NULL_ARG;
    // Every live context has one of these; the wipe below leaves 0 there. So
    // a second destroy of the same pointer is refused instead of handing the
    // chunk to free again, whose own double-free check the wipe has erased.
    if (state->nonce_size != 8 && state->nonce_size != 12 && state->nonce_size != 16)
        return CHACHA20_E_NONCE_LENGTH;
    secure_wipe(state, sizeof *state);
    std::free(state);
    return CHACHA20_OK;
}

} // namespace

extern "C" CHACHA20_CLEARS_REGISTERS int chacha20_init(chacha20_state **state_out,
                                                       const uint8_t *key, size_t key_len,
                                                       const uint8_t *nonce, size_t nonce_len) {
    return chacha20_registers_cleared(init(state_out, key, key_len, nonce, nonce_len));
}

extern "C" CHACHA20_CLEARS_REGISTERS int chacha20_destroy(chacha20_state *state) {
    return chacha20_registers_cleared(destroy(state));
}
