// HChaCha20 (draft-irtf-cfrg-xchacha, section 2.2): the first and last rows
// of the permuted state, without the feed-forward.
#include <cstdlib>

#include "chacha20_state.h"
#include "common/call_used_registers.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"

void hchacha20_with(chacha20_state *scratch, const uint8_t key[32], const uint8_t nonce[16],
                    uint8_t subkey[32]) {
    // All 48 input bytes are in the context before subkey is written, so
    // subkey may alias key or nonce.
    chacha20_set_up(scratch, key, nonce, 16, 0);

    uint32_t working[16];
    (void)chacha20_block(scratch, working); // no counter in this layout: always 0
    for (int i = 0; i < 4; ++i) {
        store32_le(subkey + 4 * i, working[i]);
        store32_le(subkey + 16 + 4 * i, working[12 + i]);
    }
    secure_wipe(working, sizeof working);
    secure_wipe(scratch, sizeof *scratch);
}

namespace {

int hchacha20_alone(const uint8_t *key, const uint8_t *nonce, uint8_t *subkey) {
    if (key == nullptr || nonce == nullptr || subkey == nullptr) return CHACHA20_E_NULL_ARG;
    auto *state = static_cast<chacha20_state *>(std::calloc(1, sizeof(chacha20_state)));
    if (state == nullptr) return CHACHA20_E_NOMEM;
    hchacha20_with(state, key, nonce, subkey);
    std::free(state);
    return CHACHA20_OK;
}

} // namespace

extern "C" CHACHA20_CLEARS_REGISTERS int hchacha20(const uint8_t *key, const uint8_t *nonce,
                                                   uint8_t *subkey) {
    return chacha20_registers_cleared(hchacha20_alone(key, nonce, subkey));
}
