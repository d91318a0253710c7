// A plain ChaCha20, one block at a time, written for the benchmark as a
// direct rendering of the pseudocode of RFC 8439, sections 2.3 and 2.4: the
// floor that the library's scalar path is measured against. Not used by the
// library.
#pragma once

#include <cstddef>
#include <cstdint>

// XORs len bytes with the keystream from block `counter` on. nonce_len 12:
// RFC 8439 (32-bit counter); 8: the 64-bit-nonce form (64-bit counter).
void plain_chacha20_xor(const uint8_t key[32], const uint8_t *nonce, size_t nonce_len,
                        uint64_t counter, const uint8_t *in, uint8_t *out, size_t len);
