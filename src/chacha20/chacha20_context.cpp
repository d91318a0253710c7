// Creating and releasing a cipher context.
#include <cstdlib>

#include "chacha20_state.h"
#include "common/call_used_registers.h"
#include "common/secure_wipe.h"

namespace {

int init(chacha20_state **state_out, const uint8_t *key, size_t key_len, const uint8_t *nonce,
         size_t nonce_len) {
    if (state_out == nullptr || nonce == nullptr) return CHACHA20_E_NULL_ARG;
    if (key == nullptr || key_len != 32) return CHACHA20_E_KEY_LENGTH;
    if (nonce_len != 8 && nonce_len != 12 && nonce_len != 16) return CHACHA20_E_NONCE_LENGTH;

    auto *state = static_cast<chacha20_state *>(std::calloc(1, sizeof(chacha20_state)));
    *state_out = state;
    if (state == nullptr) return CHACHA20_E_NOMEM;

    chacha20_set_up(state, key, nonce, nonce_len, 0);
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
