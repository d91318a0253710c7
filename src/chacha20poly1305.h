/* _chacha20poly1305: the ChaCha20-Poly1305 AEAD of RFC 8439 (section 2.8)
 * and its extended-nonce form XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha),
 * one-shot, as a C ABI for hosts that load the module by name.
 *
 * Statuses are those of chacha20.h plus CHACHA20_E_AUTHENTICATION. The tests
 * of a call run in a fixed order (null pointers, then the length, then, when
 * opening, the tag) and the first that fails decides the status. A call
 * refused for a null pointer or the length writes nothing.
 *
 * Arguments: key 32 bytes, nonce 12 bytes (24 for the xchacha20 forms), tag
 * 16 bytes; none of them may be NULL. aad may be NULL when aad_len is 0, in
 * and out may be NULL when len is 0. out may equal in exactly (other
 * overlaps are undefined); tag must not overlap out.
 *
 * Longest message: the keystream runs from block 1 to block 2^32 - 1 (block 0
 * gives the Poly1305 key), so len may be at most
 * CHACHA20POLY1305_MAX_LEN = 64 * (2^32 - 1) = 2^38 - 64 = 274877906880
 * bytes, for both forms; a longer len is refused with CHACHA20_E_EXHAUSTED.
 * The AAD has no limit of its own. */
#ifndef CHACHA20POLY1305_H
#define CHACHA20POLY1305_H

#include "chacha20.h"
#include "chacha20poly1305_status.h"
#include "secretstream.h" /* streams of messages: libsodium's secretstream */

#ifdef __cplusplus
extern "C" {
#endif

#define CHACHA20POLY1305_MAX_LEN 274877906880ULL

/* Encrypts len bytes of in into out and writes the 16-byte tag over aad and
 * the ciphertext. A nonce must never be used twice with one key. */
CHACHA20_API int chacha20poly1305_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad,
                                       size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                                       uint8_t *tag);

/* Decrypts the len bytes of ciphertext in into out and verifies tag over aad
 * and that ciphertext, in constant time. Each byte of in is read once: a
 * chunk at a time is copied into the call's own memory, MACed and decrypted
 * from that copy. So a success (CHACHA20_OK) returns in out the decryption of
 * exactly the bytes that were authenticated, even if another thread or
 * process writes in during the call. On a bad tag out (len bytes) is zeroed
 * before the call returns, even when it is in, and the status is
 * CHACHA20_E_AUTHENTICATION.
 *
 * During the call out holds plaintext not yet verified, chunk by chunk: a
 * concurrent reader of out may see it, and must not act on any byte of out
 * before the call has returned CHACHA20_OK. */
CHACHA20_API int chacha20poly1305_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad,
                                       size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                                       const uint8_t *tag);

/* The same with a 24-byte nonce, which may be drawn at random: HChaCha20 of
 * the key and nonce bytes 0..15 gives the subkey, and ChaCha20-Poly1305 runs
 * with it and the nonce 00 00 00 00 || nonce bytes 16..23. */
CHACHA20_API int xchacha20poly1305_seal(const uint8_t *key, const uint8_t *nonce,
                                        const uint8_t *aad, size_t aad_len, const uint8_t *in,
                                        uint8_t *out, size_t len, uint8_t *tag);
CHACHA20_API int xchacha20poly1305_open(const uint8_t *key, const uint8_t *nonce,
                                        const uint8_t *aad, size_t aad_len, const uint8_t *in,
                                        uint8_t *out, size_t len, const uint8_t *tag);

#ifdef __cplusplus
}
#endif

#endif
