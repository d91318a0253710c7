// Runs of whole blocks: the IFMA lanes from 16 blocks on where the processor
// has them, else the AVX2 run for long ones, and the scalar steps for the
// rest.
#include "common/copy_bytes.h"
#include "common/secure_wipe.h"
#include "poly1305.h"
#include "poly1305_avx2.h"
#include "poly1305_ifma.h"
#include "poly1305_scalar.h"

namespace {

void absorb_blocks(poly1305_state *state, const uint8_t *msg, size_t blocks) {
#if POLY1305_IFMA
    if (blocks >= poly1305_ifma_min_blocks && poly1305_ifma_available()) {
        poly1305_absorb_ifma(state, msg, blocks);
        return;
    }
#endif
#if POLY1305_AVX2
    if (poly1305_avx2_takes(blocks)) {
        poly1305_absorb_avx2(state, msg, nullptr, blocks / 8);
        msg += 16 * (blocks - blocks % 8);
        blocks %= 8;
    }
#endif
    poly1305_absorb_scalar(state, msg, blocks, 1);
}

} // namespace

void poly1305_blocks(poly1305_state *state, const uint8_t *msg, size_t blocks) {
    absorb_blocks(state, msg, blocks);
}

void poly1305_padded(poly1305_state *state, const uint8_t *msg, size_t len) {
    poly1305_blocks(state, msg, len / 16);
    const size_t rest = len % 16;
    if (rest == 0) return;
    uint8_t block[16] = {};
    copy_short(block, msg + len - rest, rest);
    absorb_blocks(state, block, 1);
    secure_wipe(block, sizeof block);
}
