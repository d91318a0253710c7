// Applying the keystream: XOR with buffered blocks, refilled on demand.
#include <cstring>

#include "chacha20_state.h"
#include "secure_wipe.h"

namespace {

// out[i] = in[i] ^ ks[i], eight bytes at a time where possible. Each word is
// read before it is written, so out == in is fine.
void xor_keystream(uint8_t *out, const uint8_t *in, const uint8_t *ks, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = uint8_t(in[i] ^ ks[i]);
}

} // namespace

extern "C" int chacha20_encrypt(chacha20_state *state, const uint8_t *in, uint8_t *out,
                                size_t len) {
    if (state == nullptr || in == nullptr || out == nullptr) return CHACHA20_E_NULL_ARG;
    if (!chacha20_has_counter(state)) return CHACHA20_E_NONCE_LENGTH;
    if (len == 0) return CHACHA20_OK;
    // Going on would apply the last block and then restart at block 0,
    // repeating keystream. Refuse until a seek places the stream again.
    if (chacha20_exhausted(state)) return CHACHA20_E_EXHAUSTED;

    uint32_t working[16];
    int status = CHACHA20_OK;
    while (len != 0) {
        if (state->keystream_pos == chacha20_block_size) {
            status = chacha20_block(state, working);
            if (status != CHACHA20_OK) break; // the last block stays unused
        }
        const size_t avail = chacha20_block_size - state->keystream_pos;
        const size_t chunk = len < avail ? len : avail;
        xor_keystream(out, in, state->keystream + state->keystream_pos, chunk);
        state->keystream_pos += static_cast<uint32_t>(chunk);
        in += chunk;
        out += chunk;
        len -= chunk;
    }
    secure_wipe(working, sizeof working);
    return status;
}
