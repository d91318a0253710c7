/* secretstream: libsodium's crypto_secretstream_xchacha20poly1305, byte for
 * byte, in the _chacha20poly1305 module. A stream is a 24-byte header and a
 * sequence of messages; each message is 17 bytes longer than its plaintext
 * (an encrypted tag byte in front, a 16-byte MAC behind) and authenticates
 * its place in the stream, so a dropped, repeated, reordered or altered
 * message fails to pull, and a FINAL tag marks the stream's end.
 *
 * The state record is the caller's (SECRETSTREAM_STATEBYTES of opaque
 * bytes, any alignment); it holds the stream's key and is wiped by
 * secretstream_xchacha20poly1305_wipe.
 *
 * The header's 24 bytes come from the caller, who must draw them from a
 * secure random source for each stream: the module holds no source of
 * randomness of its own, and so stays deterministic to test. Never push two
 * streams with one key and one header.
 *
 * Statuses as chacha20poly1305.h's (chacha20poly1305_status.h):
 * CHACHA20_E_NULL_ARG for a null pointer (state, key, header, tag always; ad
 * when ad_len > 0; in and out when the message is not empty),
 * CHACHA20_E_EXHAUSTED for a message longer than
 * SECRETSTREAM_MESSAGEBYTES_MAX, CHACHA20_E_AUTHENTICATION when a pulled
 * message (or one shorter than SECRETSTREAM_ABYTES) fails its MAC. A call
 * refused changes neither the state nor, but for pull's zeroing below, the
 * output. out must not overlap in. */
#ifndef SECRETSTREAM_H
#define SECRETSTREAM_H

#include "chacha20poly1305_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SECRETSTREAM_KEYBYTES 32
#define SECRETSTREAM_HEADERBYTES 24
#define SECRETSTREAM_ABYTES 17
#define SECRETSTREAM_STATEBYTES 52
/* 64 * (2^32 - 2): blocks 2 to 2^32 - 1 of a message's keystream. */
#define SECRETSTREAM_MESSAGEBYTES_MAX 274877906816ULL

#define SECRETSTREAM_TAG_MESSAGE 0
#define SECRETSTREAM_TAG_PUSH 1
#define SECRETSTREAM_TAG_REKEY 2 /* the stream's key changes after this message */
#define SECRETSTREAM_TAG_FINAL 3 /* the last message; it rekeys too */

typedef struct secretstream_state {
    uint8_t opaque[SECRETSTREAM_STATEBYTES];
} secretstream_state;

/* Starts a stream to push under a 32-byte key and the 24 header bytes, which
 * the reader needs with the key. */
CHACHA20_API int secretstream_xchacha20poly1305_init_push(secretstream_state *state,
                                                          const uint8_t *key,
                                                          const uint8_t *header);

/* Encrypts the next message, len bytes of in with the tag byte (any value;
 * those above are libsodium's), into out, which holds len +
 * SECRETSTREAM_ABYTES bytes; ad (ad_len bytes) is authenticated, not sent. */
CHACHA20_API int secretstream_xchacha20poly1305_push(secretstream_state *state, uint8_t *out,
                                                     const uint8_t *in, size_t len,
                                                     const uint8_t *ad, size_t ad_len, uint8_t tag);

/* Starts reading a stream from its key and header. */
CHACHA20_API int secretstream_xchacha20poly1305_init_pull(secretstream_state *state,
                                                          const uint8_t *key,
                                                          const uint8_t *header);

/* Verifies the next message, in_len bytes of in, and its ad, in constant
 * time; only then writes its in_len - SECRETSTREAM_ABYTES bytes of plaintext
 * to out and its tag byte to *tag, and moves the state on. Each byte of in
 * is read once. On CHACHA20_E_AUTHENTICATION the state is unchanged, *tag is
 * untouched, and out holds zeros. */
CHACHA20_API int secretstream_xchacha20poly1305_pull(secretstream_state *state, uint8_t *out,
                                                     uint8_t *tag, const uint8_t *in, size_t in_len,
                                                     const uint8_t *ad, size_t ad_len);

/* Changes the stream's key now, as a REKEY tag would; the other side must
 * call it at the same place in the stream. */
CHACHA20_API int secretstream_xchacha20poly1305_rekey(secretstream_state *state);

/* Zeroes the record. */
CHACHA20_API int secretstream_xchacha20poly1305_wipe(secretstream_state *state);

#ifdef __cplusplus
}
#endif

#endif
