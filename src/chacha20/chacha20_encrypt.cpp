// Applying the keystream: XOR with buffered blocks, refilled on demand, runs
// of whole blocks handed to a batch kernel and single blocks to the one-block
// path where the processor has them.
#include "chacha20/kernels/chacha20_kernels.h"
#include "chacha20_state.h"
#include "common/call_used_registers.h"
#include "common/secure_wipe.h"
#include "common/xor_bytes.h"

namespace {

// Fewer whole blocks than this are not a run for a forced batch kernel.
constexpr size_t min_batch_blocks = 2;

// Blocks from `counter` on that a kernel may produce: all but the counter's
// last block (2^32 - 1 with a 12-byte nonce, 2^64 - 1 with an 8-byte one),
// which chacha20_block must produce so that it reports the exhaustion.
// Reading word 13 into the high half with a 12-byte nonce is harmless: a run
// ends below the low word's wrap, so no kernel carries into it.
uint64_t blocks_before_last(const chacha20_state *state, uint64_t counter) {
    const uint64_t last = state->nonce_size == 8 ? ~uint64_t(0) : counter | 0xffffffff;
    return last - counter;
}

void set_counter(chacha20_state *state, uint64_t counter) {
    state->words[12] = uint32_t(counter);
    state->words[13] = uint32_t(counter >> 32);
}

// `forced` is the kernel for every run of whole blocks, and for single blocks
// when it is the one-block kernel; when `choose` is set, the dispatcher picks
// by the run's length instead, asking the processor only then.
int encrypt(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t len,
            chacha20_kernel forced, bool choose) {
    if (state == nullptr || in == nullptr || out == nullptr) return CHACHA20_E_NULL_ARG;
    if (!chacha20_has_counter(state)) return CHACHA20_E_NONCE_LENGTH;
    if (len == 0) return CHACHA20_OK;
    // Going on would apply the last block and then restart at block 0,
    // repeating keystream. Refuse until a seek places the stream again.
    if (chacha20_exhausted(state)) return CHACHA20_E_EXHAUSTED;

    while (len != 0) {
        if (state->keystream_pos == chacha20_block_size) {
            // Afterwards the context is what chacha20_block would have left
            // after the last block produced, its unused bytes buffered.
            const uint64_t counter = uint64_t(state->words[13]) << 32 | state->words[12];
            const uint64_t room = blocks_before_last(state, counter);
            const size_t wanted = len / chacha20_block_size;
            const size_t blocks = room < wanted ? size_t(room) : wanted;
#if CHACHA20_X86_KERNELS
            // A call that ends inside a block takes that block along where
            // the row-layout kernel serves the whole: one pass rather than a
            // pass and a lone block. Never the counter's last block.
            const size_t part = len % chacha20_block_size;
            if (blocks == wanted && part != 0 && room > blocks) {
                const size_t total = blocks + 1;
                const chacha20_kernel kernel = choose ? chacha20_kernel_for_run(total)
                                               : total >= min_batch_blocks ? forced
                                                                           : chacha20_kernel_scalar;
                if (kernel == chacha20_kernel_rows_avx512) {
                    chacha20_rows_avx512_partial(state->words, counter, total, part, in, out,
                                                 state->keystream);
                    set_counter(state, counter + total);
                    state->keystream_pos = static_cast<uint32_t>(part);
                    return CHACHA20_OK;
                }
            }
#endif
            const chacha20_kernel kernel = choose ? chacha20_kernel_for_run(blocks)
                                           : blocks >= min_batch_blocks ? forced
                                                                        : chacha20_kernel_scalar;
            if (kernel != chacha20_kernel_scalar) {
                chacha20_run_kernel(kernel, state->words, counter, blocks, in, out,
                                    state->keystream);
                set_counter(state, counter + blocks);
                const size_t done = blocks * chacha20_block_size;
                in += done;
                out += done;
                len -= done;
                continue;
            }
#if CHACHA20_X86_KERNELS
            const chacha20_kernel single = choose ? chacha20_kernel_for_block() : forced;
            if ((single == chacha20_kernel_x1_ssse3 || single == chacha20_kernel_x1_avx512) &&
                room != 0) {
                // One block, applied as far as the call reaches into it.
                const size_t chunk = len < chacha20_block_size ? len : chacha20_block_size;
                if (single == chacha20_kernel_x1_avx512) {
                    chacha20_x1_avx512_block(state->words, counter, in, out, chunk,
                                             state->keystream);
                } else {
                    chacha20_x1_ssse3_block(state->words, counter, in, out, chunk,
                                            state->keystream);
                }
                set_counter(state, counter + 1);
                state->keystream_pos = static_cast<uint32_t>(chunk);
                in += chunk;
                out += chunk;
                len -= chunk;
                continue;
            }
#endif
            uint32_t working[16];
            const int status = chacha20_block(state, working);
            secure_wipe(working, sizeof working);
            if (status != CHACHA20_OK) return status; // the last block stays unused
        }
        const size_t avail = chacha20_block_size - state->keystream_pos;
        const size_t chunk = len < avail ? len : avail;
        xor_bytes(out, in, state->keystream + state->keystream_pos, chunk);
        state->keystream_pos += static_cast<uint32_t>(chunk);
        in += chunk;
        out += chunk;
        len -= chunk;
    }
    return CHACHA20_OK;
}

} // namespace

// Clears as the export does, so that the tests see each kernel through it.
CHACHA20_CLEARS_REGISTERS int chacha20_encrypt_with(chacha20_state *state, const uint8_t *in,
                                                    uint8_t *out, size_t len,
                                                    chacha20_kernel kernel) {
    return chacha20_registers_cleared(encrypt(state, in, out, len, kernel, false));
}

extern "C" CHACHA20_CLEARS_REGISTERS int chacha20_encrypt(chacha20_state *state, const uint8_t *in,
                                                          uint8_t *out, size_t len) {
    return chacha20_registers_cleared(encrypt(state, in, out, len, chacha20_kernel_scalar, true));
}
