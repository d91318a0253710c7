/* _chacha20: ChaCha20 (RFC 8439 and the original 64-bit-nonce form) and
 * HChaCha20, as a C ABI for hosts that load the module by name.
 *
 * Every function returns one of the statuses below; the tests of a call run
 * in a fixed order (null pointers, key, nonce length, seek position) and the
 * first that fails decides the status. A call refused for its arguments
 * (statuses 1, 6, 7 and 11) changes nothing. CHACHA20_E_EXHAUSTED is no
 * refusal: see chacha20_encrypt and chacha20_seek for what it leaves. */
#ifndef CHACHA20_H
#define CHACHA20_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CHACHA20_API /* exported through the module-definition file */
#elif defined(__GNUC__)
#define CHACHA20_API __attribute__((visibility("default")))
#else
#define CHACHA20_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum chacha20_status {
    CHACHA20_OK = 0,
    CHACHA20_E_NULL_ARG = 1,     /* a required pointer is null */
    CHACHA20_E_NOMEM = 2,        /* the context could not be allocated */
    CHACHA20_E_KEY_LENGTH = 6,   /* key null, or key_len not 32 */
    CHACHA20_E_NONCE_LENGTH = 7, /* nonce_len not 8/12/16; or a 16-byte context used as a stream */
    CHACHA20_E_EXHAUSTED = 10,   /* the block counter ran out */
    CHACHA20_E_POSITION = 11     /* seek target not representable */
};

/* Opaque to hosts; the layout is the library's own business. */
typedef struct chacha20_state chacha20_state;

/* Module initialiser that a CPython extension file carries. It creates no
 * module and always returns NULL: hosts call the functions below directly. */
CHACHA20_API void *PyInit__chacha20(void);

/* Creates a context at keystream block 0 from a 32-byte key and an 8-byte
 * (64-bit counter) or 12-byte (RFC 8439, 32-bit counter) nonce. A 16-byte
 * nonce is accepted but gives a context that encrypt and seek refuse. On
 * CHACHA20_E_NOMEM *state_out is NULL; on other refusals it is untouched. */
CHACHA20_API int chacha20_init(chacha20_state **state_out, const uint8_t *key, size_t key_len,
                               const uint8_t *nonce, size_t nonce_len);

/* Wipes and releases a context. A context whose nonce length is not 8, 12 or
 * 16, as a destroyed and wiped one is, is refused with
 * CHACHA20_E_NONCE_LENGTH and left alone: a second destroy of one pointer is
 * harmless unless the heap has handed that memory out again meanwhile. */
CHACHA20_API int chacha20_destroy(chacha20_state *state);

/* XORs len bytes of in with the next keystream bytes into out; out may equal
 * in exactly (other overlaps are undefined). Calls may split a message
 * anywhere.
 *
 * The counter's last block (2^32 - 1 with a 12-byte nonce, 2^64 - 1 with an
 * 8-byte nonce) is never applied to data. A call that reaches it returns
 * CHACHA20_E_EXHAUSTED having written every byte of out before the start of
 * that block and none from there on: from keystream position p (byte
 * 64 * block + offset, which the caller knows from its seeks and lengths) it
 * wrote 64 * last_block - p bytes. The context is then exhausted: every
 * further call with len > 0 returns CHACHA20_E_EXHAUSTED and writes nothing,
 * until a successful chacha20_seek places the keystream again. */
CHACHA20_API int chacha20_encrypt(chacha20_state *state, const uint8_t *in, uint8_t *out,
                                  size_t len);

/* Places the keystream at byte offset (0..63) of block
 * block_high * 2^32 + block_low; block_high must be 0 with a 12-byte nonce.
 *
 * A seek to the counter's last block (block_low 2^32 - 1 with a 12-byte
 * nonce; block_high and block_low 2^32 - 1 with an 8-byte nonce) returns
 * CHACHA20_E_EXHAUSTED. That is not a refusal of the arguments: the context
 * is changed, left exhausted as chacha20_encrypt leaves it, whatever offset
 * was; a later seek to another block places the keystream again. */
CHACHA20_API int chacha20_seek(chacha20_state *state, uint32_t block_high, uint32_t block_low,
                               uint32_t offset);

/* HChaCha20 (draft-irtf-cfrg-xchacha, section 2.2): 32-byte subkey from a
 * 32-byte key and 16 input bytes. subkey may alias key or nonce. */
CHACHA20_API int hchacha20(const uint8_t *key, const uint8_t *nonce, uint8_t *subkey);

#ifdef __cplusplus
}
#endif

#endif
