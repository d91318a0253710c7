// HChaCha20 (draft-irtf-cfrg-xchacha, section 2.2): the first and last rows
// of the permuted state, without the feed-forward.
#include <cstdlib>

#include "chacha20_rounds.h"
#include "chacha20_state.h"
#include "common/call_used_registers.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

namespace {

// The rounds on the sixteen words and the subkey from them: words 0..3 and
// 12..15 of the permuted state. A real call, whose frame (the words it
// spills) its caller overwrites once it has returned.
[[gnu::noinline]] void hchacha20_rounds(const uint32_t input[16], uint8_t subkey[32]) {
    chacha20_words x = chacha20_words_of(input);
    for (int i = 0; i < 10; ++i) chacha20_double_round(x);
    const uint32_t out[8] = {x.x0, x.x1, x.x2, x.x3, x.x12, x.x13, x.x14, x.x15};
    for (int i = 0; i < 8; ++i) store32_le(subkey + 4 * i, out[i]);
}

} // namespace

void hchacha20_with(chacha20_state *scratch, const uint8_t key[32], const uint8_t nonce[16],
                    uint8_t subkey[32]) {
    // All 48 input bytes are in the context before subkey is written, so
    // subkey may alias key or nonce.
    chacha20_set_up(scratch, key, nonce, 16, 0);
    hchacha20_rounds(scratch->words, subkey);
    secure_wipe_stack<hchacha20_rounds_stack_wipe>();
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
