// The secretstream construction over a record already tested for null
// pointers and lengths, and the internal entry that the counter-wrap tests
// use to start a stream's message counter near 2^32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aead/aead_construction.h"
#include "secretstream.h"

void secretstream_start(secretstream_state *state, const uint8_t key[32], const uint8_t header[24]);
// Each message rides the AEAD's paths (aead_construction.h): `path` forces
// one for the tests, which must take the lengths (aead_stream_one_pass_takes
// for the one-pass kernels).
void secretstream_push_message(secretstream_state *state, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *ad, size_t ad_len, uint8_t tag,
                               aead_path path = aead_path::chosen);
// in_len >= SECRETSTREAM_ABYTES. Returns CHACHA20_OK or CHACHA20_E_AUTHENTICATION.
int secretstream_pull_message(secretstream_state *state, uint8_t *out, uint8_t *tag,
                              const uint8_t *in, size_t in_len, const uint8_t *ad, size_t ad_len,
                              aead_path path = aead_path::chosen);
void secretstream_rekey_now(secretstream_state *state);

// Sets the message counter (1 after init and after each rekey).
void secretstream_set_counter(secretstream_state *state, uint32_t counter);
