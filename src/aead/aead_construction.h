// The ChaCha20-Poly1305 construction with the block that gives the Poly1305
// key as a parameter. The exports use block 0; the tests start near the
// counter's end to reach the longest-message boundary without 256 GiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chacha20/chacha20_state.h"

// The longest message when the Poly1305 key comes from block key_block: the
// keystream runs from key_block + 1 to the counter's last block, 2^32 - 1.
constexpr uint64_t aead_max_len(uint32_t key_block) {
    return 64 * (uint64_t(0xffffffff) - key_block);
}

// On the general path, messages up to this long take their keystream from
// the call that makes the Poly1305 key: eight blocks in all, one pass of the
// eight-lane kernel.
constexpr size_t aead_short_max = 448;

// Longer messages go a chunk at a time, so that the MAC reads each chunk
// while it is still in the first-level cache: sealing encrypts a chunk and
// MACs it, opening copies it once into a buffer on its stack, MACs the copy
// and decrypts it. Each chunk costs a call of the MAC's vector run and of the
// cipher's kernel, with their set-up and stack wipes, which 16 KiB makes
// small beside the chunk's own work (docs/aead.md measures 4 KiB against
// it). A multiple of 64 (the cipher's blocks) and of 256 (the IFMA MAC's
// groups of sixteen blocks, which a run takes whole but for its last piece).
constexpr size_t aead_chunk_size = 16384;

// The cipher context and the keystream of the key block and a short message.
struct aead_work {
    chacha20_state cipher;
    alignas(64) uint8_t stream[64 + aead_short_max]; // whole cache lines for the kernels
};

// The ways through the construction. `chosen` asks the processor and the
// lengths; the others, for tests, force one: `general` is the path of every
// processor (the key block, the cipher's kernels and Poly1305's runs apart),
// `one_pass_avx512` the one-pass kernel of aead_one_pass.h.
enum class aead_path { chosen, general, one_pass_avx512 };

// Whether `path` can take a message of these lengths here.
bool aead_path_takes(aead_path path, size_t len, size_t aad_len);

// Arguments as chacha20poly1305_seal / _open take them, already tested for
// null pointers; len is tested here. nonce is 12 bytes. A forced path must
// take the lengths (aead_path_takes).
int aead_seal_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 uint8_t tag[16], aead_path path = aead_path::chosen);
int aead_open_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 const uint8_t tag[16], aead_path path = aead_path::chosen);

// XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha): the same under the HChaCha20
// subkey, nonce 24 bytes, the key block 0. len is tested here.
int aead_xseal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[16],
               aead_path path = aead_path::chosen);
int aead_xopen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, uint8_t *out, size_t len, const uint8_t tag[16],
               aead_path path = aead_path::chosen);

// Opening without its verdict's consequence: one pass over the ciphertext
// that MACs and decrypts each chunk of in from one copy of it into out, then
// 1 if tag is that of aad and that ciphertext, else 0, all without a branch
// on key, data or tag. out is left holding the plaintext, good tag or not;
// work is left for the caller to wipe. len is not tested here.
uint32_t aead_open_unverified_at(aead_work *work, const uint8_t key[32], const uint8_t nonce[12],
                                 uint32_t key_block, const uint8_t *aad, size_t aad_len,
                                 const uint8_t *in, uint8_t *out, size_t len, const uint8_t tag[16],
                                 aead_path path = aead_path::chosen);

// The secretstream's message (secretstream_construction.cpp) through the
// one-pass kernels: whether they take len and ad_len here (as
// aead_path_takes for aead_path::one_pass_avx512), and the call, with the
// wipe of the kernel's frame. Pushing writes the encrypted tag byte
// *tag_byte to out[0], the ciphertext to out + 1 and the MAC to mac;
// pulling reads in[0] and the ciphertext at in + 1, each byte once, writes
// the plaintext to out, the tag byte to *tag_byte and the MAC expected to
// mac. key and nonce are the record's stream key and 12-byte nonce.
bool aead_stream_one_pass_takes(size_t len, size_t ad_len);
void aead_stream_one_pass(bool pulling, const uint8_t key[32], const uint8_t nonce[12],
                          const uint8_t *ad, size_t ad_len, const uint8_t *in, uint8_t *out,
                          size_t len, uint8_t *tag_byte, uint8_t mac[16]);
