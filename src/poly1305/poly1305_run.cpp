// A long run of padded pieces into one state: the AEAD's chunks of
// ciphertext, with the IFMA lanes and the powers of r kept from piece to
// piece, and opening's copy made by the vector loads where a vector path
// takes the piece.
#include "common/copy_bytes.h"
#include "poly1305.h"
#include "poly1305_avx2.h"
#include "poly1305_ifma.h"

void poly1305_run_begin(poly1305_run *run, poly1305_state *state, size_t len) {
    run->state = state;
#if POLY1305_IFMA
    // The powers now, before the caller's next work (the cipher's pass),
    // which the processor can overlap with their chain of multiplies.
    run->lanes_on = len / 16 >= poly1305_ifma_min_blocks && poly1305_ifma_available();
    if (run->lanes_on) poly1305_ifma_start(&run->lanes, state);
#else
    (void)len;
#endif
}

void poly1305_run_padded(poly1305_run *run, const uint8_t *msg, size_t len) {
#if POLY1305_IFMA
    if (run->lanes_on && len >= 256) {
        const size_t groups = len / 256;
        poly1305_ifma_blocks(&run->lanes, msg, groups);
        msg += 256 * groups, len -= 256 * groups;
        // The last piece: its last whole blocks into the lanes too.
        if (len >= 16) poly1305_ifma_tail(&run->lanes, msg, len / 16);
        msg += len - len % 16, len %= 16;
    }
    if (len != 0) poly1305_run_end(run); // a partial block after the lanes' sum
#endif
    poly1305_padded(run->state, msg, len);
}

void poly1305_run_padded_copy(poly1305_run *run, const uint8_t *msg, uint8_t *copy, size_t len) {
    size_t done = 0;
#if POLY1305_IFMA
    if (run->lanes_on && len >= 256) {
        done = len - len % 256;
        poly1305_ifma_blocks_copy(&run->lanes, msg, copy, done / 256);
    }
#endif
#if POLY1305_AVX2
    // Where poly1305_padded would take the AVX2 run: its loads are the copy
    // too, and the blocks it leaves go the scalar way below.
    if (done == 0 && poly1305_avx2_takes(len / 16)) {
        done = len - len % 128;
        poly1305_absorb_avx2(run->state, msg, copy, done / 128);
    }
#endif
    copy_bytes(copy + done, msg + done, len - done);
    poly1305_run_padded(run, copy + done, len - done);
}

void poly1305_run_end(poly1305_run *run) {
#if POLY1305_IFMA
    if (run->lanes_on) poly1305_ifma_finish(&run->lanes, run->state);
    run->lanes_on = false;
#else
    (void)run;
#endif
}
