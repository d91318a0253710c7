// Applying the keystream: XOR with buffered blocks, refilled on demand, and
// runs of whole blocks handed to a batch kernel where the processor has one.
#include "chacha20_kernels.h"
#include "chacha20_state.h"
#include "secure_wipe.h"
#include "xor_bytes.h"

namespace {

// Fewer whole blocks than this go through chacha20_block one at a time.
constexpr size_t min_batch_blocks = 2;

// Whole blocks of the next `len` bytes that a kernel may produce: never the
// counter's last block (2^32 - 1 with a 12-byte nonce, 2^64 - 1 with an
// 8-byte one), which chacha20_block must produce so that it reports the
// exhaustion. Reading word 13 into the high half with a 12-byte nonce is
// harmless: the run ends below the low word's wrap, so the kernel never
// carries into it.
size_t batch_blocks(const chacha20_state *state, size_t len, uint64_t counter) {
    const uint64_t last = state->nonce_size == 8 ? ~uint64_t(0) : counter | 0xffffffff;
    const uint64_t room = last - counter;
    const size_t wanted = len / chacha20_block_size;
    const size_t blocks = room < wanted ? size_t(room) : wanted;
    return blocks >= min_batch_blocks ? blocks : 0;
}

} // namespace

int chacha20_encrypt_with(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t len,
                          chacha20_kernel kernel) {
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
            // A run of whole blocks in one batch. Afterwards the record is
            // what chacha20_block would have left after the run's last block,
            // used up: counter past the run, that block's keystream buffered.
            const uint64_t counter = uint64_t(state->words[13]) << 32 | state->words[12];
            const size_t blocks =
                kernel == chacha20_kernel_scalar ? 0 : batch_blocks(state, len, counter);
            if (blocks != 0) {
                chacha20_run_kernel(kernel, state->words, counter, blocks, in, out,
                                    state->keystream);
                const uint64_t next = counter + blocks;
                state->words[12] = uint32_t(next);
                state->words[13] = uint32_t(next >> 32);
                const size_t done = blocks * chacha20_block_size;
                in += done;
                out += done;
                len -= done;
                continue;
            }
            status = chacha20_block(state, working);
            if (status != CHACHA20_OK) break; // the last block stays unused
        }
        const size_t avail = chacha20_block_size - state->keystream_pos;
        const size_t chunk = len < avail ? len : avail;
        xor_bytes(out, in, state->keystream + state->keystream_pos, chunk);
        state->keystream_pos += static_cast<uint32_t>(chunk);
        in += chunk;
        out += chunk;
        len -= chunk;
    }
    secure_wipe(working, sizeof working);
    return status;
}

extern "C" int chacha20_encrypt(chacha20_state *state, const uint8_t *in, uint8_t *out,
                                size_t len) {
    // Shorter calls never hold a batch: they need not ask the processor.
    const chacha20_kernel kernel = len >= min_batch_blocks * chacha20_block_size
                                       ? chacha20_best_kernel()
                                       : chacha20_kernel_scalar;
    return chacha20_encrypt_with(state, in, out, len, kernel);
}
