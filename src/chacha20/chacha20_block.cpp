// The ChaCha20 block function (RFC 8439, section 2.3), the one routine that
// computes ChaCha20 rounds.
#include "chacha20_state.h"

#include "chacha20_rounds.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"

namespace {

// The rounds on the sixteen words of `input`, written to `working`. A real
// call, so that its frame is gone, and wiped, by the time chacha20_block
// returns: sixteen words and the pointers do not fit in the general
// registers of x86-64 (nor, as the compiler schedules them, of s390x), and
// the slots of those it spills hold permuted words after the last round;
// from one of those and the keystream or the output, a key word follows.
[[gnu::noinline]] void chacha20_block_rounds(const uint32_t input[16], uint32_t working[16]) {
    chacha20_words x = chacha20_words_of(input);
    for (int i = 0; i < 10; ++i) chacha20_double_round(x);
    // Straight into the caller's working block: a local copy of the permuted
    // words would be one more stack buffer to wipe.
    working[0] = x.x0, working[1] = x.x1, working[2] = x.x2, working[3] = x.x3;
    working[4] = x.x4, working[5] = x.x5, working[6] = x.x6, working[7] = x.x7;
    working[8] = x.x8, working[9] = x.x9, working[10] = x.x10, working[11] = x.x11;
    working[12] = x.x12, working[13] = x.x13, working[14] = x.x14, working[15] = x.x15;
}

} // namespace

int chacha20_block(chacha20_state *state, uint32_t working[16]) {
    uint32_t *const w = state->words;
    chacha20_block_rounds(w, working);
    secure_wipe_stack<chacha20_block_rounds_stack_wipe>();

    // Feed-forward from the words as they were on entry, then serialised.
    uint32_t sum[16];
    for (int i = 0; i < 16; ++i) sum[i] = working[i] + w[i];
    store32_le_words(state->keystream, sum, 16);
    secure_wipe(sum, sizeof sum);
    state->keystream_pos = 0;

    // Advance the counter; the width follows the nonce length.
    if (state->nonce_size == 8) {
        if (++w[12] == 0 && ++w[13] == 0) return CHACHA20_E_EXHAUSTED;
    } else if (state->nonce_size == 12) {
        if (++w[12] == 0) return CHACHA20_E_EXHAUSTED;
    }
    return CHACHA20_OK;
}
