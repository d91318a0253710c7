// The IFMA lanes set up from a state in radix 2^64 and summed back into it:
// the glue between the scalar code and poly1305_ifma.cpp.
#include "common/cpu_features.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"
#include "poly1305_ifma.h"
#include "poly1305_scalar.h"

#if POLY1305_IFMA

bool poly1305_ifma_available() {
#if CHACHA20_AVX512_SIMDE
    return true; // portable code
#elif CHACHA20_BENCH_AVX2_POLY1305 || CHACHA20_BENCH_AVX2
    return false; // a benchmark's build: the AVX2 run timed on a processor with IFMA
#else
    return cpu_has_avx512_ifma();
#endif
}

[[gnu::noinline]] void poly1305_ifma_start(poly1305_lanes *lanes, const poly1305_state *state) {
    uint64_t r[4][3], powers[3][4], l[3];
    poly1305_powers_of_r(state, r);
    for (int k = 0; k < 4; ++k) {
        poly1305_limbs44_from_radix64(r[k], l);
        for (int i = 0; i < 3; ++i) powers[i][k] = l[i];
    }
    const uint64_t h[3] = {state->h0, state->h1, state->h2};
    poly1305_limbs44_from_radix64(h, l);
    poly1305_ifma_begin(lanes, powers, l);
    secure_wipe(r, sizeof r);
    secure_wipe(powers, sizeof powers);
    secure_wipe(l, sizeof l);
}

[[gnu::noinline]] void poly1305_ifma_finish(poly1305_lanes *lanes, poly1305_state *state) {
    // Lanes that never took a group hold just the state's accumulator.
    if (lanes->started) {
        uint64_t sums[3], h[3];
        poly1305_ifma_end(lanes, sums);
        poly1305_limbs44_to_radix64(sums, h);
        state->h0 = h[0], state->h1 = h[1], state->h2 = h[2];
        secure_wipe(sums, sizeof sums);
        secure_wipe(h, sizeof h);
    }
    poly1305_ifma_wipe(lanes);
}

// Not inlined, so that the lanes stay out of the frame of its caller, whose
// scalar spills the AEAD wipes below its own frame.
[[gnu::noinline]] void poly1305_absorb_ifma(poly1305_state *state, const uint8_t *msg,
                                            size_t blocks) {
    poly1305_lanes lanes;
    poly1305_ifma_start(&lanes, state);
    poly1305_ifma_blocks(&lanes, msg, blocks / 16);
    if (blocks % 16 != 0) poly1305_ifma_tail(&lanes, msg + 256 * (blocks / 16), blocks % 16);
    poly1305_ifma_finish(&lanes, state);
    secure_wipe_stack<poly1305_ifma_start_stack_wipe>();
}

void poly1305_blocks_ifma(poly1305_state *state, const uint8_t *msg, size_t blocks) {
    poly1305_absorb_ifma(state, msg, blocks);
}

#endif
