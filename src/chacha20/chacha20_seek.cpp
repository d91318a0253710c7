// Placing the keystream at any byte of any block.
#include "common/call_used_registers.h"
#include "chacha20_state.h"
#include "common/secure_wipe.h"

namespace {

int seek(chacha20_state *state, uint32_t block_high, uint32_t block_low, uint32_t offset) {
    if (state == nullptr) return CHACHA20_E_NULL_ARG;
    if (!chacha20_has_counter(state)) return CHACHA20_E_NONCE_LENGTH;
    if (offset >= chacha20_block_size) return CHACHA20_E_POSITION;
    if (state->nonce_size == 12 && block_high != 0) return CHACHA20_E_POSITION;

    if (state->nonce_size == 8) state->words[13] = block_high;
    state->words[12] = block_low;
    // Block B is produced at once, even when it is already buffered, so the
    // position never depends on what the context held before.
    uint32_t working[16];
    const int status = chacha20_block(state, working);
    secure_wipe(working, sizeof working);
    if (status != CHACHA20_OK) return status;
    state->keystream_pos = offset;
    return CHACHA20_OK;
}

} // namespace

extern "C" CHACHA20_CLEARS_REGISTERS int chacha20_seek(chacha20_state *state, uint32_t block_high,
                                                       uint32_t block_low, uint32_t offset) {
    return chacha20_registers_cleared(seek(state, block_high, block_low, offset));
}
