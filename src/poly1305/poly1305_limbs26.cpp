// The 26-bit form of the AVX2 path: the radix conversions, and the vector
// run set up from a state in radix 2^64 and carried back into it.
#include "common/cpu_features.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"
#include "poly1305_avx2.h"
#include "poly1305_scalar.h"

namespace {

constexpr uint64_t mask26 = (uint64_t(1) << 26) - 1;

} // namespace

// h < 2^131 (h2 < 8): limbs 0 to 3 below 2^26, limb 4 below 2^27.
void poly1305_to_limbs26(uint64_t h0, uint64_t h1, uint64_t h2, uint64_t l[5]) {
    l[0] = h0 & mask26;
    l[1] = (h0 >> 26) & mask26;
    l[2] = ((h0 >> 52) | (h1 << 12)) & mask26;
    l[3] = (h1 >> 14) & mask26;
    l[4] = (h1 >> 40) | (h2 << 24);
}

// Limbs below 2^29 each (the vector run's lane sums), so their value is
// below 2^133.
void poly1305_from_limbs26(uint64_t l[5], uint64_t *h0, uint64_t *h1, uint64_t *h2) {
    using u128 = poly1305_u128;
    // One carry pass: limbs 0 to 3 below 2^26 (each carry below 2^3 + 1);
    // limb 4 below 2^29 + 9, so bits 130 and up (l4 >> 26) are at most 8.
    for (int i = 0; i < 4; ++i) l[i + 1] += l[i] >> 26, l[i] &= mask26;
    // Those bits times 5 (2^130 = 5 mod p) into limb 0: below 2^26 + 40;
    // limb 4 below 2^26.
    l[0] += 5 * (l[4] >> 26), l[4] &= mask26;
    // Limb 0's carry is at most 1, so limb 1 is at most 2^26: exactly 2^26
    // when it was 2^26 - 1. Its bit 26 then lands on limb 2's lowest bit,
    // so the limbs must be added, not or-ed.
    l[1] += l[0] >> 26, l[0] &= mask26;
    // l0 + 2^26 l1 + 2^52 l2 is below 2^26 + 2^52 + 2^78: no 128-bit
    // overflow. The whole is below 2^130 + 2^52: h2 is at most 4, h < 2p.
    u128 t = u128(l[0]) + (u128(l[1]) << 26) + (u128(l[2]) << 52);
    *h0 = uint64_t(t);
    t = (t >> 64) + (u128(l[3]) << 14) + (u128(l[4]) << 40);
    *h1 = uint64_t(t);
    *h2 = uint64_t(t >> 64);
}

#if POLY1305_AVX2

// Runs shorter than this stay scalar: the powers of r cost some blocks' time.
constexpr size_t avx2_min_blocks = 32;

bool poly1305_avx2_takes(size_t blocks) { return blocks >= avx2_min_blocks && cpu_has_avx2(); }

void poly1305_absorb_avx2(poly1305_state *state, const uint8_t *msg, uint8_t *copy, size_t pairs) {
    uint64_t r[4][3];
    poly1305_powers_of_r(state, r);
    uint32_t powers[4][5];
    uint64_t l[5];
    for (int k = 0; k < 4; ++k) {
        poly1305_to_limbs26(r[k][0], r[k][1], r[k][2], l);
        for (int i = 0; i < 5; ++i) powers[k][i] = uint32_t(l[i]);
    }
    secure_wipe(r, sizeof r);
    poly1305_to_limbs26(state->h0, state->h1, state->h2, l);
    if (copy != nullptr) {
        poly1305_avx2_copy(l, powers, msg, copy, pairs);
        secure_wipe_stack<poly1305_avx2_copy_stack_wipe>(); // what the vector code spilled
    } else {
        poly1305_avx2(l, powers, msg, pairs);
        secure_wipe_stack<poly1305_avx2_stack_wipe>();
    }
    secure_wipe(powers, sizeof powers);
    poly1305_from_limbs26(l, &state->h0, &state->h1, &state->h2);
    secure_wipe(l, sizeof l);
}

#endif
