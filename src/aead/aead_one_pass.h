// Short messages in one pass: the Poly1305 key block, the message's blocks
// and the MAC in one function, where the processor has AVX-512 with IFMA
// (aead_one_pass_avx512.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_features.h"

// Messages up to this long (sixteen blocks, four sets of the row layout)
// with AAD up to aead_one_pass_max_aad bytes: longer AAD goes the way of a
// longer message, whose MAC takes it in vector lanes.
constexpr size_t aead_one_pass_max = 1024;
constexpr size_t aead_one_pass_max_aad = 256;
// The secretstream's messages, whose block 1 encrypts the tag byte, up to
// five sets: the 1 KiB messages that the AEAD takes in one pass too.
constexpr size_t aead_one_pass_stream_max = 5 * 256 - 64;

#if CHACHA20_X86_KERNELS
// AVX-512 F, VL, BW, DQ and IFMA with the system's zmm state, or the portable
// build.
bool aead_one_pass_avx512_available();

// The sets of four blocks of the cipher that a message of len bytes needs:
// its kernels are aead_one_pass_*_avx512_xN for N of them.
constexpr size_t aead_one_pass_sets(size_t len) { return len <= 256 ? 1 : (len + 255) / 256; }

// The extended nonce's one-pass kernels, which run HChaCha20 first, take
// messages up to this long: beyond, its share of the time is small.
constexpr size_t aead_one_pass_extended_max = 512;

// Seals len bytes of in into out (which may be in) and writes the tag; or,
// opening, reads each byte of in once, writes its decryption to out and the
// tag that in should carry to tag, which the caller compares. The Poly1305
// key comes from block key_block and the message from the blocks after it,
// none of them past the counter's last; nonce is 12 bytes. Nothing beyond the
// buffers is read or written. len is at most 256 N for the kernel of N sets.
//
// The x-forms take XChaCha20-Poly1305's 24-byte nonce, HChaCha20 run first,
// and the key block 0 (key_block is not read).
#define AEAD_ONE_PASS_DECLARE(name)                                                                \
    void name(const uint8_t key[32], const uint8_t *nonce, uint32_t key_block, const uint8_t *aad, \
              size_t aad_len, const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[16]);
AEAD_ONE_PASS_DECLARE(aead_one_pass_seal_avx512_x1)
AEAD_ONE_PASS_DECLARE(aead_one_pass_open_avx512_x1)
AEAD_ONE_PASS_DECLARE(aead_one_pass_seal_avx512_x2)
AEAD_ONE_PASS_DECLARE(aead_one_pass_open_avx512_x2)
AEAD_ONE_PASS_DECLARE(aead_one_pass_seal_avx512_x3)
AEAD_ONE_PASS_DECLARE(aead_one_pass_open_avx512_x3)
AEAD_ONE_PASS_DECLARE(aead_one_pass_seal_avx512_x4)
AEAD_ONE_PASS_DECLARE(aead_one_pass_open_avx512_x4)
AEAD_ONE_PASS_DECLARE(aead_one_pass_xseal_avx512_x1)
AEAD_ONE_PASS_DECLARE(aead_one_pass_xopen_avx512_x1)
AEAD_ONE_PASS_DECLARE(aead_one_pass_xseal_avx512_x2)
AEAD_ONE_PASS_DECLARE(aead_one_pass_xopen_avx512_x2)
#undef AEAD_ONE_PASS_DECLARE

// The secretstream's message (libsodium's crypto_secretstream_xchacha20poly1305)
// of len bytes, len at most 256 N - 64 for the kernel of N sets, up to five (block 1,
// the first of its vectors', encrypts the tag byte): key and nonce
// are the record's stream key and 12-byte nonce, the key block 0. Pushing
// writes the encrypted tag byte *tag_byte to out[0], the ciphertext to
// out + 1 and the MAC to mac; pulling reads the encrypted tag byte in[0] and
// the ciphertext in + 1, each byte once, writes the plaintext to out, the
// tag byte to *tag_byte and the MAC that in should carry to mac, which the
// caller compares.
#define AEAD_ONE_PASS_STREAM_DECLARE(name)                                                         \
    void name(const uint8_t key[32], const uint8_t nonce[12], const uint8_t *ad, size_t ad_len,    \
              const uint8_t *in, uint8_t *out, size_t len, uint8_t *tag_byte, uint8_t mac[16]);
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_push_avx512_x1)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_pull_avx512_x1)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_push_avx512_x2)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_pull_avx512_x2)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_push_avx512_x3)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_pull_avx512_x3)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_push_avx512_x4)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_pull_avx512_x4)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_push_avx512_x5)
AEAD_ONE_PASS_STREAM_DECLARE(aead_one_pass_pull_avx512_x5)
#undef AEAD_ONE_PASS_STREAM_DECLARE
#endif
