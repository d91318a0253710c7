// ChaCha20-Poly1305 of up to 1 KiB in one pass with AVX-512 and IFMA: the
// message's blocks in the row layout (one to four sets of four; five for the
// secretstream's messages), the Poly1305 key block in general registers
// beside them, and the MAC in IFMA lanes, with no call, no buffer of
// keystream and no lane set-up between.
//
// Where vector instructions take two cycles (Zen 5), a pass of the row
// layout is one long chain whatever the number of sets, and the scalar block
// a shorter one that uses none of the vector pipes (docs/performance.md has
// both). So the key block goes first, two of its double rounds beside each
// of the first five of the vectors', and the key, the AAD and the powers of r
// are ready while the vector rounds still run: the MAC's set-up costs no
// time. Each block of the MAC then meets its own power of r, one multiply
// per lane and no chain: block i of n (the AAD's accumulator added to the
// first, the lengths block last) is multiplied by r^(n - i), and the lanes'
// sum is the block-at-a-time result (RFC 8439, section 2.5). Sealing MACs
// the ciphertext once the last round is done; opening reads its input once
// into registers, MACs them (while the rounds run, for up to 512 bytes) and
// decrypts those same registers.
#include "aead_one_pass.h"

#if CHACHA20_X86_KERNELS

#include <cstring>

#include "chacha20/chacha20_rounds.h"
#include "chacha20/kernels/chacha20_rows_avx512.h"
#include "common/copy_bytes.h"
#include "poly1305/poly1305_ifma.h"
#include "poly1305/poly1305_ifma_steps.h"
#include "poly1305/poly1305_scalar.h"

#if CHACHA20_AVX512_PORTABLE
#define ONE_PASS_TARGET
#define ONE_PASS_INLINE __attribute__((always_inline)) inline
#else
#define ONE_PASS_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512ifma")))
#define ONE_PASS_INLINE                                                                            \
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512ifma"), always_inline)) inline
#endif

namespace {

// r^1 .. r^(16 sets + 8) in 44-bit limbs, limb by limb, after eight zero
// entries: limbs[i][7 + k] is limb i of r^k. A set of lanes loads eight
// consecutive entries at an offset the message's length gives, so that the
// lanes past its last block meet zero. A message of `sets` sets of the
// cipher has up to 16 sets + 1 blocks of MAC after the AAD.
template <size_t sets> struct power_table { alignas(64) uint64_t limbs[3][8 + 16 * sets + 8]; };

template <size_t sets> ONE_PASS_INLINE limbs3 load_powers(const power_table<sets> &t, size_t at) {
    return {_mm512_loadu_si512(t.limbs[0] + at), _mm512_loadu_si512(t.limbs[1] + at),
            _mm512_loadu_si512(t.limbs[2] + at)};
}
// v holds r^(8q + 1) .. r^(8q + 8) in its lanes.
template <size_t sets>
ONE_PASS_INLINE void store_powers(power_table<sets> &t, size_t q, const limbs3 &v) {
    _mm512_storeu_si512(t.limbs[0] + 8 + 8 * q, v.l0);
    _mm512_storeu_si512(t.limbs[1] + 8 + 8 * q, v.l1);
    _mm512_storeu_si512(t.limbs[2] + 8 + 8 * q, v.l2);
}

// The powers up to r^slots (slots at most 16 sets + 1, so 2 sets + 1 groups
// of eight), each below 2^131 and carried to the multiplier's bounds, in four
// stages that the caller puts between its rounds: in one piece, their chain
// of multiplies would fill the processor's window of instructions ahead of
// the rounds. Group q holds r^(8q + 1) .. r^(8q + 8). Only the groups the
// message needs, and only those the table has room for.
template <size_t sets> struct powers_of_r {
    static constexpr size_t groups = 2 * sets + 1;

    // r..r^4 by the scalar steps, then groups 0 and 1: (r..r^4, r..r^4) *
    // (1, 1, 1, 1, r^4, .., r^4), and that times r^8.
    ONE_PASS_INLINE static void first(power_table<sets> &t, const poly1305_state &key,
                                      size_t slots) {
        const __m512i zero = _mm512_setzero_si512();
        for (int i = 0; i < 3; ++i) _mm512_storeu_si512(t.limbs[i], zero);
        uint64_t powers[3][4];
        poly1305_limbs x{key.r0, key.r1, 0, key.r0, key.r1, key.s1};
        const uint8_t no_block[16] = {};
        for (int k = 0; k < 4; ++k) {
            if (k != 0) poly1305_absorb(x, no_block, 0); // x = x * r
            const uint64_t h[3] = {x.h0, x.h1, x.h2};
            uint64_t l[3];
            limbs44_of(h, l);
            for (int i = 0; i < 3; ++i) powers[i][k] = l[i];
        }
        const limbs3 g0 = powers_1_to_8(powers);
        store_powers(t, 0, g0);
        if (slots > 8) store_powers(t, 1, multiply(g0, broadcast_lane(g0, 7)));
    }
    // Groups 2 and 3: groups 0 and 1 times r^16.
    ONE_PASS_INLINE static void second(power_table<sets> &t, size_t slots) {
        if (slots <= 16) return;
        const limbs3 g1 = load_group(t, 1), r16 = broadcast_lane(g1, 7);
        store_powers(t, 2, multiply(load_group(t, 0), r16));
        if constexpr (groups > 3)
            if (slots > 24) store_powers(t, 3, multiply(g1, r16));
    }
    // Groups 4 to 7: groups 0 to 3 times r^32.
    ONE_PASS_INLINE static void third(power_table<sets> &t, size_t slots) {
        if constexpr (groups > 4) {
            if (slots <= 32) return;
            const limbs3 r32 = broadcast_lane(load_group(t, 3), 7);
            constexpr size_t end = groups < 8 ? groups : 8;
#pragma GCC unroll 4
            for (size_t q = 4; q < end; ++q)
                if (slots > 8 * q) store_powers(t, q, multiply(load_group(t, q - 4), r32));
        }
    }
    // Groups 8 on (up to 10, five sets): groups 0 on times r^64.
    ONE_PASS_INLINE static void fourth(power_table<sets> &t, size_t slots) {
        if constexpr (groups > 8) {
            if (slots > 64) {
                const limbs3 r64 = broadcast_lane(load_group(t, 7), 7);
                store_powers(t, 8, multiply(load_group(t, 0), r64));
                if constexpr (groups > 9) {
#pragma GCC unroll 2
                    for (size_t q = 9; q < groups; ++q)
                        if (slots > 8 * q) store_powers(t, q, multiply(load_group(t, q - 8), r64));
                }
            }
        }
    }
    ONE_PASS_INLINE static limbs3 load_group(const power_table<sets> &t, size_t q) {
        return load_powers(t, 8 + 8 * q);
    }
};

// Bytes n and up of v zeroed (n at most 64), by a mask from a table at an
// offset the public n gives.
ONE_PASS_INLINE __m512i first_bytes(__m512i v, size_t n) {
    alignas(64) static constexpr uint8_t ones_then_zeros[128] = {
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return _mm512_and_si512(v, _mm512_loadu_si512(ones_then_zeros + 64 - n));
}

// Row d of set s: blocks key block + 1 + 4s .. key block + 4 + 4s. A 32-bit
// add: word 13 is the nonce's, and no block the message uses passes the
// counter's last.
ONE_PASS_INLINE vec counter_row(const uint32_t words[16], size_t s) {
    const int c = int(4 * s);
    return _mm512_add_epi32(row(words, 3), _mm512_setr_epi32(c + 1, 0, 0, 0, c + 2, 0, 0, 0, c + 3,
                                                             0, 0, 0, c + 4, 0, 0, 0));
}

// The scalar block's words 0..7 after the feed-forward: the one-time key.
ONE_PASS_INLINE void key_of(const chacha20_words &x, const uint32_t w[16], poly1305_state *key) {
    const auto word64 = [](uint32_t lo, uint32_t hi) { return uint64_t(hi) << 32 | lo; };
    const uint64_t k0 = word64(x.x0 + w[0], x.x1 + w[1]), k1 = word64(x.x2 + w[2], x.x3 + w[3]);
    key->r0 = k0 & 0x0ffffffc0fffffff;
    key->r1 = k1 & 0x0ffffffc0ffffffc;
    key->s1 = key->r1 + (key->r1 >> 2);
    key->h0 = key->h1 = key->h2 = 0;
    key->pad0 = word64(x.x4 + w[4], x.x5 + w[5]);
    key->pad1 = word64(x.x6 + w[6], x.x7 + w[7]);
}

// The AAD and its padding through the scalar steps (at most 16 blocks).
ONE_PASS_INLINE void mac_aad(poly1305_state *mac, const uint8_t *aad, size_t aad_len) {
    size_t at = 0;
    for (; at + 16 <= aad_len; at += 16)
        poly1305_absorb(mac->h0, mac->h1, mac->h2, mac->r0, mac->r1, mac->s1, aad + at, 1);
    if (at < aad_len) {
        alignas(16) uint8_t block[16]; // the last bytes, zero-padded
        _mm_store_si128(reinterpret_cast<__m128i *>(block),
                        _mm512_castsi512_si128(chacha20_load_bytes(aad + at, aad_len - at)));
        poly1305_absorb(mac->h0, mac->h1, mac->h2, mac->r0, mac->r1, mac->s1, block, 1);
    }
}

// The message's blocks of the MAC, four to a 64-byte register, the lengths
// block at slot k (after the k blocks of ciphertext) and zeros past it. Sets
// of eight slots, each times its powers from the table: slot i of n = k + 1
// meets r^(n - i), and slots past n meet zero. The AAD's accumulator joins
// slot 0. Returns the lanes' column sums, summed over the sets: each below
// 9 * 2^54 < 2^58 a lane.
template <size_t sets, size_t regs>
ONE_PASS_INLINE limbs3 mac_slots(const __m512i (&ct)[regs], size_t k, const power_table<sets> &t,
                                 const uint64_t aad_h[3]) {
    // Lane j of a set takes slot 8s + pi(j), pi = {0, 4, 1, 5, 2, 6, 3, 7}
    // (split_blocks' order), which meets r^(k + 1 - 8s - pi(j)) =
    // t.limbs[.][8 + k - 8s - pi(j)]: eight entries loaded from 1 + k - 8s,
    // lane j taking entry 7 - pi(j).
    const __m512i order = _mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7);
    const __m512i down = _mm512_setr_epi64(7, 3, 6, 2, 5, 1, 4, 0);
    const size_t mac_sets = (k + 1 + 7) / 8;
    const __m512i z = _mm512_setzero_si512();
    limbs3 sum = {z, z, z};
#pragma GCC unroll 11
    for (size_t s = 0; s < regs / 2; ++s) {
        if (s >= mac_sets) break;
        const auto in_use = _mm512_cmple_epu64_mask(add(order, set1(8 * s)), set1(k));
        limbs3 m = split_blocks(ct[2 * s], ct[2 * s + 1],
                                _mm512_maskz_mov_epi64(in_use, set1(uint64_t(1) << 40)));
        if (s == 0) {
            // m2 < 2^41 plus the accumulator's l2 < 2^43: within 2^46.
            m.l0 = _mm512_mask_add_epi64(m.l0, 1, m.l0, set1(aad_h[0]));
            m.l1 = _mm512_mask_add_epi64(m.l1, 1, m.l1, set1(aad_h[1]));
            m.l2 = _mm512_mask_add_epi64(m.l2, 1, m.l2, set1(aad_h[2]));
        }
        columns c = columns_from({z, z, z});
        accumulate(c, m, multiplier_of(permute_lanes(load_powers(t, 1 + k - 8 * s), down)));
        sum = add(sum, fold_one(c));
    }
    return sum;
}

// The accumulator from the lanes' sums, into the key's state, whose tag
// poly1305_tag_of gives with no call: the key is left to the wipe of the
// whole frame.
ONE_PASS_INLINE void lanes_to_state(const limbs3 &sum, poly1305_state *key) {
    const uint64_t sums[3] = {lanes_sum(sum.l0), lanes_sum(sum.l1), lanes_sum(sum.l2)};
    uint64_t h[3];
    radix64_of(sums, h);
    key->h0 = h[0], key->h1 = h[1], key->h2 = h[2];
}

// The lengths block, at slot k of the registers.
template <size_t regs>
ONE_PASS_INLINE void put_lengths(__m512i (&ct)[regs], size_t k, size_t aad_len, size_t len) {
    const __m512i lengths = _mm512_broadcast_i32x4(_mm_set_epi64x(int64_t(len), int64_t(aad_len)));
#pragma GCC unroll 22
    for (size_t j = 0; j < regs; ++j) {
        const uint8_t lanes = j == k / 4 ? uint8_t(3u << (2 * (k % 4))) : uint8_t(0);
        ct[j] = _mm512_mask_blend_epi64(lanes, ct[j], lengths);
    }
}

// The secretstream's MAC after the lanes (h, in the key's state): the
// ciphertext's last len % 16 bytes, p of them, from byte `at` (a multiple of
// 16) of register `block`, zeros after them; p zeros (libsodium's padding);
// ad_len and 64 + len; the last partial block padded as section 2.5 pads it.
// Then the tag. Built in 64-bit words, by shifts the public length gives: no
// byte stores that wider loads would have to wait for, and no call.
ONE_PASS_INLINE void stream_tail(poly1305_state *key, __m512i block, size_t at, size_t len,
                                 size_t ad_len, uint8_t tag[16]) {
    const size_t p = len % 16, tail_len = 2 * p + 16; // 16 to 46 bytes
    const __m512i word = _mm512_set1_epi64(int64_t(at / 8));
    uint64_t w[6] = {};
    w[0] =
        uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(_mm512_permutexvar_epi64(word, block))));
    w[1] = uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(
        _mm512_permutexvar_epi64(_mm512_add_epi64(word, _mm512_set1_epi64(1)), block))));
    // The lengths from byte 2 p on, bit 16 p: within words 0 to 5.
    const uint64_t a = uint64_t(ad_len), t = 64 + uint64_t(len);
    const size_t at_bit = 16 * p, q = at_bit / 64, r = at_bit % 64;
    w[q] |= a << r;
    w[q + 1] |= (r != 0 ? a >> (64 - r) : 0) | t << r;
    if (r != 0) w[q + 2] |= t >> (64 - r);
    const size_t full = tail_len / 16, pad_bit = 8 * tail_len;
    if (tail_len % 16 != 0) w[pad_bit / 64] |= uint64_t(1) << (pad_bit % 64);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(w); // little-endian: x86-64 alone
    for (size_t i = 0; i * 16 < tail_len; ++i)
        poly1305_absorb(key->h0, key->h1, key->h2, key->r0, key->r1, key->s1, bytes + 16 * i,
                        i < full ? 1 : 0);
    poly1305_tag_of(key, tag);
}

// The AAD's accumulator, in 44-bit limbs.
ONE_PASS_INLINE void mac_aad_limbs(poly1305_state *key, const uint8_t *aad, size_t aad_len,
                                   uint64_t aad_h[3]) {
    mac_aad(key, aad, aad_len);
    const uint64_t h[3] = {key->h0, key->h1, key->h2};
    limbs44_of(h, aad_h);
}

// The cipher's input block at the Poly1305 key block, the sixteen words in
// w by 16-byte stores, from which the rows' 16-byte loads are forwarded: the
// constants, the key, the counter and the 12-byte nonce.
ONE_PASS_INLINE void input_words(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                                 uint32_t w[16]) {
    __m128i *const rows = reinterpret_cast<__m128i *>(w);
    _mm_store_si128(rows, _mm_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574));
    _mm_store_si128(rows + 1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key)));
    _mm_store_si128(rows + 2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16)));
    // Little-endian words: x86-64 alone runs this.
    uint32_t n[3];
    std::memcpy(n, nonce, 12);
    _mm_store_si128(rows + 3, _mm_setr_epi32(int(key_block), int(n[0]), int(n[1]), int(n[2])));
}

// The same for an extended nonce (XChaCha20-Poly1305): HChaCha20's rounds on
// the constants, the key and nonce[0..15] first; then the subkey from their
// words 0..3 and 12..15, the key block 0 and the nonce 0 || nonce[16..23].
ONE_PASS_INLINE void extended_input_words(const uint8_t key[32], const uint8_t nonce[24],
                                          uint32_t w[16]) {
    alignas(16) uint32_t h_in[16];
    __m128i *const rows = reinterpret_cast<__m128i *>(h_in);
    _mm_store_si128(rows, _mm_setr_epi32(0x61707865, 0x3320646e, 0x79622d32, 0x6b206574));
    _mm_store_si128(rows + 1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key)));
    _mm_store_si128(rows + 2, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16)));
    _mm_store_si128(rows + 3, _mm_loadu_si128(reinterpret_cast<const __m128i *>(nonce)));
    chacha20_words h = chacha20_words_of(h_in);
    for (int i = 0; i < 10; ++i) chacha20_double_round(h);
    uint32_t tail[2];
    std::memcpy(tail, nonce + 16, 8);
    __m128i *const out = reinterpret_cast<__m128i *>(w);
    _mm_store_si128(out, _mm_load_si128(rows));
    _mm_store_si128(out + 1, _mm_setr_epi32(int(h.x0), int(h.x1), int(h.x2), int(h.x3)));
    _mm_store_si128(out + 2, _mm_setr_epi32(int(h.x12), int(h.x13), int(h.x14), int(h.x15)));
    _mm_store_si128(out + 3, _mm_setr_epi32(0, 0, int(tail[0]), int(tail[1])));
}

// The constructions the kernels compute: RFC 8439's, XChaCha20-Poly1305's
// (the same after HChaCha20) and libsodium's secretstream message.
enum class form { rfc8439, extended, stream };

// One message of up to 256 sets bytes, the Poly1305 key from block
// key_block and the message from the next; for the extended form the nonce
// is XChaCha20's 24 bytes and key_block 0.
//
// The stream form, up to 256 sets - 64 bytes: the key block 0, then block 1
// (the first of the vectors'), which encrypts the tag byte (*tag_byte, or
// when opening in[0], whose decryption goes to *tag_byte) in 64 zero bytes,
// all 64 MACed after the AD; the message from block 2, its ciphertext after
// that byte (out + 1, or in + 1 when opening); the MAC's tail libsodium's
// (stream_tail).
template <size_t sets, bool opening, form f>
ONE_PASS_INLINE void one_pass(const uint8_t key_bytes[32], const uint8_t *nonce, uint32_t key_block,
                              const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out,
                              size_t len, uint8_t tag[16], uint8_t *tag_byte) {
    constexpr bool stream = f == form::stream;
    // The ciphertext's blocks of the MAC: for the stream its whole ones
    // after block 1's four, the rest going to stream_tail.
    const size_t k = stream ? 4 + len / 16 - 1 : (len + 15) / 16;
    // Opening MACs its input while the rounds run where that fits in the
    // registers beside them: up to two sets. With more, the input would wait
    // on the stack through the rounds and the MAC's steps would push the
    // rows there too; it is then read, once, after the rounds, as sealing
    // reads its plaintext. The stream's block 1 is ready only after them.
    constexpr bool mac_early = opening && sets <= 2 && !stream;
    // The ciphertext and the lengths block, four blocks of the MAC a
    // register (one for each of the vectors' blocks: for the stream, block
    // 1's first), and a spare pair for the lengths after a full last set.
    constexpr size_t regs = 4 * sets + 2, first_ct = stream ? 1 : 0;
    __m512i ct[regs];
    const uint8_t *const c_in = in + (stream && opening ? 1 : 0);
    uint8_t *const c_out = out + (stream && !opening ? 1 : 0);
    // The bytes of the message from its block j on, clamped to a block where
    // each caller uses it: clamped here, GCC 12 compiles slower kernels
    // (docs/performance.md).
    const auto bytes_of = [len](size_t j) { return len > 64 * j ? len - 64 * j : size_t(0); };
#pragma GCC unroll 22
    for (size_t j = 0; j < regs; ++j) {
        const size_t n = bytes_of(j) < 64 ? bytes_of(j) : 64;
        // Opening early: the one read of the ciphertext.
        ct[j] =
            mac_early && n != 0 ? chacha20_load_bytes(c_in + 64 * j, n) : _mm512_setzero_si512();
    }
    alignas(16) uint32_t words[16];
    if constexpr (f == form::extended) {
        extended_input_words(key_bytes, nonce, words);
    } else {
        input_words(key_bytes, nonce, key_block, words);
    }

    Rows<sets> x;
    CHACHA20_EACH_SET {
        x.a[s] = row(words, 0), x.b[s] = row(words, 1), x.c[s] = row(words, 2);
        x.d[s] = counter_row(words, s);
    }
    chacha20_words scalar = chacha20_words_of(words);
    for (int i = 0; i < 5; ++i) {
        double_round(x);
        chacha20_double_round(scalar);
        chacha20_double_round(scalar);
    }
    poly1305_state key;
    key_of(scalar, words, &key);
    // The AAD and the powers between the last five double rounds: their
    // chains of multiplies, which wait for the key block, would otherwise
    // hold the processor's window of instructions ahead of the rounds. Where
    // in that stretch each goes, by the sets of the rounds, is measured on
    // Zen 5 (docs/performance.md): with one set the powers after two double
    // rounds, with more spread over the first four.
    power_table<sets> powers;
    using make = powers_of_r<sets>;
    uint64_t aad_h[3];
    if constexpr (sets == 1) {
        double_round(x);
        mac_aad_limbs(&key, aad, aad_len, aad_h);
        double_round(x);
        make::first(powers, key, k + 1);
        make::second(powers, k + 1);
        make::third(powers, k + 1);
        make::fourth(powers, k + 1);
        double_round(x);
    } else if constexpr (sets == 2) {
        double_round(x);
        make::first(powers, key, k + 1);
        double_round(x);
        mac_aad_limbs(&key, aad, aad_len, aad_h);
        make::second(powers, k + 1);
        make::third(powers, k + 1);
        double_round(x);
        make::fourth(powers, k + 1);
    } else {
        double_round(x);
        mac_aad_limbs(&key, aad, aad_len, aad_h);
        make::first(powers, key, k + 1);
        double_round(x);
        make::second(powers, k + 1);
        double_round(x);
        make::third(powers, k + 1);
        make::fourth(powers, k + 1);
    }
    limbs3 sum = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    if (mac_early) {
        put_lengths(ct, k, aad_len, len);
        sum = mac_slots(ct, k, powers, aad_h);
    }
    double_round(x);
    double_round(x);

    // The feed-forward, each set's four blocks applied as far as the
    // message reaches. The words are loaded again rather than kept through
    // the rounds, which the compiler would spill.
    __asm__("" : : : "memory");
    CHACHA20_EACH_SET {
        vec ks[4];
        rows_to_blocks(_mm512_add_epi32(x.a[s], row(words, 0)),
                       _mm512_add_epi32(x.b[s], row(words, 1)),
                       _mm512_add_epi32(x.c[s], row(words, 2)),
                       _mm512_add_epi32(x.d[s], counter_row(words, s)), ks);
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i) {
            const size_t b = 4 * s + i; // the vectors' block, from 0
            if (stream && b == 0) {
                // Block 1: the tag byte's.
                const uint8_t ks0 = uint8_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(ks[0])));
                const uint8_t byte0 = opening ? in[0] : uint8_t(ks0 ^ *tag_byte);
                ct[0] = _mm512_mask_blend_epi8(1, ks[0], _mm512_set1_epi8(char(byte0)));
                if (opening) {
                    *tag_byte = uint8_t(ks0 ^ byte0);
                } else {
                    out[0] = byte0;
                }
                continue;
            }
            const size_t j = b - first_ct; // the message's block
            const size_t n = bytes_of(j) < 64 ? bytes_of(j) : 64;
            if (n == 0) continue;
            if (opening) {
                // Opening late: the one read of the ciphertext, here.
                if (!mac_early) ct[b] = chacha20_load_bytes(c_in + 64 * j, n);
                chacha20_store_bytes(out + 64 * j, _mm512_xor_si512(ct[b], ks[i]), n);
            } else {
                ct[b] =
                    first_bytes(_mm512_xor_si512(chacha20_load_bytes(in + 64 * j, n), ks[i]), n);
                chacha20_store_bytes(c_out + 64 * j, ct[b], n);
            }
        }
    }
    if (!mac_early) {
        if (!stream) put_lengths(ct, k, aad_len, len);
        sum = mac_slots(ct, k, powers, aad_h);
    }
    // The table of powers and the other secrets of this frame (the key
    // block's words, the accumulators, what the compiler spilled) are left
    // to the caller's wipe of the whole frame, by vector stores.
    if constexpr (stream) {
        // The ciphertext's last bytes, from the registers (opening's one
        // read).
        const size_t whole = len - len % 16;
        __m512i at_whole = _mm512_setzero_si512();
#pragma GCC unroll 22
        for (size_t j = 0; j < regs;
             ++j) // no index the compiler does not know: ct stays in registers
            if (j == first_ct + whole / 64) at_whole = ct[j];
        lanes_to_state(sum, &key);
        stream_tail(&key, at_whole, whole % 64, len, aad_len, tag);
    } else {
        lanes_to_state(sum, &key);
        poly1305_tag_of(&key, tag);
    }
}

} // namespace

bool aead_one_pass_avx512_available() {
#if CHACHA20_AVX512_SIMDE
    return true; // portable code
#elif CHACHA20_BENCH_AVX2_POLY1305 || CHACHA20_BENCH_AVX2
    return false; // a benchmark's build of the AVX2 Poly1305 or the AVX2 paths alone
#else
    return cpu_has_avx512_vl_bw() && cpu_has_avx512_ifma();
#endif
}

// One function for each number of sets, so that each frame, and the wipe
// after it, is the size that its messages need; and for the extended nonce,
// up to 512 bytes, where HChaCha20 is a large part of the time.
#define ONE_PASS_ENTRY(name, sets, opening, f)                                                     \
    ONE_PASS_TARGET void name(const uint8_t key[32], const uint8_t *nonce, uint32_t key_block,     \
                              const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, \
                              size_t len, uint8_t tag[16]) {                                       \
        one_pass<sets, opening, form::f>(key, nonce, key_block, aad, aad_len, in, out, len, tag,   \
                                         nullptr);                                                 \
    }
ONE_PASS_ENTRY(aead_one_pass_seal_avx512_x1, 1, false, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_open_avx512_x1, 1, true, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_seal_avx512_x2, 2, false, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_open_avx512_x2, 2, true, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_seal_avx512_x3, 3, false, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_open_avx512_x3, 3, true, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_seal_avx512_x4, 4, false, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_open_avx512_x4, 4, true, rfc8439)
ONE_PASS_ENTRY(aead_one_pass_xseal_avx512_x1, 1, false, extended)
ONE_PASS_ENTRY(aead_one_pass_xopen_avx512_x1, 1, true, extended)
ONE_PASS_ENTRY(aead_one_pass_xseal_avx512_x2, 2, false, extended)
ONE_PASS_ENTRY(aead_one_pass_xopen_avx512_x2, 2, true, extended)
#undef ONE_PASS_ENTRY

#define ONE_PASS_STREAM_ENTRY(name, sets, opening)                                                 \
    ONE_PASS_TARGET void name(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *ad,   \
                              size_t ad_len, const uint8_t *in, uint8_t *out, size_t len,          \
                              uint8_t *tag_byte, uint8_t mac[16]) {                                \
        one_pass<sets, opening, form::stream>(key, nonce, 0, ad, ad_len, in, out, len, mac,        \
                                              tag_byte);                                           \
    }
ONE_PASS_STREAM_ENTRY(aead_one_pass_push_avx512_x1, 1, false)
ONE_PASS_STREAM_ENTRY(aead_one_pass_pull_avx512_x1, 1, true)
ONE_PASS_STREAM_ENTRY(aead_one_pass_push_avx512_x2, 2, false)
ONE_PASS_STREAM_ENTRY(aead_one_pass_pull_avx512_x2, 2, true)
ONE_PASS_STREAM_ENTRY(aead_one_pass_push_avx512_x3, 3, false)
ONE_PASS_STREAM_ENTRY(aead_one_pass_pull_avx512_x3, 3, true)
ONE_PASS_STREAM_ENTRY(aead_one_pass_push_avx512_x4, 4, false)
ONE_PASS_STREAM_ENTRY(aead_one_pass_pull_avx512_x4, 4, true)
ONE_PASS_STREAM_ENTRY(aead_one_pass_push_avx512_x5, 5, false)
ONE_PASS_STREAM_ENTRY(aead_one_pass_pull_avx512_x5, 5, true)
#undef ONE_PASS_STREAM_ENTRY

#endif
