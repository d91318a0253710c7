// One ChaCha20 block in row layout with AVX-512VL: the four rows of the 4x4
// state in four xmm registers, rotated by vprold in one step each. One block
// is a single chain of dependent steps; vprold shortens it against SSSE3's
// shift-or rotations by 12 and 7, which matters where vector instructions
// have one cycle of latency (see chacha20_kernel_for_block).
#include "chacha20_kernels.h"

#if CHACHA20_X86_KERNELS

#include "chacha20_avx512.h"
#include "chacha20_x1_rows.h"

namespace {

using vec = __m128i;

CHACHA20_AVX512_INLINE void quarter_rounds(vec &a, vec &b, vec &c, vec &d) {
    a = _mm_add_epi32(a, b), d = _mm_rol_epi32(_mm_xor_si128(d, a), 16);
    c = _mm_add_epi32(c, d), b = _mm_rol_epi32(_mm_xor_si128(b, c), 12);
    a = _mm_add_epi32(a, b), d = _mm_rol_epi32(_mm_xor_si128(d, a), 8);
    c = _mm_add_epi32(c, d), b = _mm_rol_epi32(_mm_xor_si128(b, c), 7);
}

} // namespace

CHACHA20_AVX512 void chacha20_x1_avx512_block(const uint32_t input[16], uint64_t counter,
                                              const uint8_t *in, uint8_t *out, size_t len,
                                              uint8_t keystream[64]) {
    vec a0, b0, c0, d0;
    chacha20_x1_load_rows(input, counter, a0, b0, c0, d0);
    vec a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 10; ++i) {
        quarter_rounds(a, b, c, d);
        chacha20_x1_to_diagonals(a, c, d);
        quarter_rounds(a, b, c, d);
        chacha20_x1_to_columns(a, c, d);
    }
    chacha20_x1_apply(_mm_add_epi32(a, a0), _mm_add_epi32(b, b0), _mm_add_epi32(c, c0),
                      _mm_add_epi32(d, d0), in, out, len, keystream);
}

CHACHA20_AVX512 void chacha20_x1_avx512(const uint32_t input[16], uint64_t counter, size_t blocks,
                                        const uint8_t *in, uint8_t *out,
                                        uint8_t last_keystream[64]) {
    for (size_t b = 0; b < blocks; ++b)
        chacha20_x1_avx512_block(input, counter + b, in + 64 * b, out + 64 * b, 64, last_keystream);
}

#endif
