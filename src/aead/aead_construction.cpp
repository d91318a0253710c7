// ChaCha20-Poly1305 (RFC 8439, section 2.8), in the section's order: the
// one-time key from the key block, the keystream from the next block on, and
// the MAC over AAD, padding, ciphertext, padding and the two lengths.
#include "aead_construction.h"

#include <cstring>

#include "aead_one_pass.h"
#include "chacha20poly1305.h"
#include "common/endianness.h"
#include "common/secure_wipe.h"
#include "common/stack_wipe_sizes.h"
#include "common/xor_bytes.h"
#include "poly1305/poly1305.h"

namespace {

#if CHACHA20_X86_KERNELS
// What a one-pass kernel's frame held (what the compiler spilled of the
// rounds' rows, the key block's words and the lanes), overwritten once it has
// returned, by vector stores where the kernel ran natively.
template <size_t bytes> void wipe_below_one_pass() {
#if CHACHA20_AVX512_SIMDE
    secure_wipe_stack<bytes>(); // portable code: the processor may lack AVX-512
#else
    secure_zmm_wipe_stack<bytes>();
#endif
}

// The kernel of the sets that len needs, sealing or opening, with a 12-byte
// nonce at key_block or an extended one, and the wipe of its frame, which
// holds all of the call's secrets.
void run_one_pass(bool opening, bool extended, const uint8_t key[32], const uint8_t *nonce,
                  uint32_t key_block, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                  uint8_t *out, size_t len, uint8_t tag[16]) {
#define AEAD_RUN(kernel)                                                                           \
    do {                                                                                           \
        kernel(key, nonce, key_block, aad, aad_len, in, out, len, tag);                            \
        wipe_below_one_pass<kernel##_stack_wipe>();                                                \
    } while (0)
#define AEAD_RUN_SETS(sets, seal, open)                                                            \
    case sets:                                                                                     \
        if (opening) {                                                                             \
            AEAD_RUN(aead_one_pass_##open##_avx512_x##sets);                                       \
        } else {                                                                                   \
            AEAD_RUN(aead_one_pass_##seal##_avx512_x##sets);                                       \
        }                                                                                          \
        return;
    if (extended) {
        switch (aead_one_pass_sets(len)) {
            AEAD_RUN_SETS(1, xseal, xopen)
            AEAD_RUN_SETS(2, xseal, xopen)
        }
        return;
    }
    switch (aead_one_pass_sets(len)) {
        AEAD_RUN_SETS(1, seal, open)
        AEAD_RUN_SETS(2, seal, open)
        AEAD_RUN_SETS(3, seal, open)
        AEAD_RUN_SETS(4, seal, open)
    }
#undef AEAD_RUN_SETS
#undef AEAD_RUN
}

// 1 where tag is the message's, else 0, as aead_open_unverified_at gives it.
uint32_t open_one_pass(bool extended, const uint8_t key[32], const uint8_t *nonce,
                       uint32_t key_block, const uint8_t *aad, size_t aad_len, const uint8_t *in,
                       uint8_t *out, size_t len, const uint8_t tag[16]) {
    uint8_t expected[16];
    run_one_pass(true, extended, key, nonce, key_block, aad, aad_len, in, out, len, expected);
    const uint32_t good = poly1305_tags_equal(expected, tag);
    secure_wipe(expected, sizeof expected);
    return good;
}
#endif

// The context at key_block, the Poly1305 key from that block, and for a short
// message (len <= aead_short_max) its keystream too, from the same call: a
// batch kernel takes about as long for a few blocks as for one, and one call
// costs less than two. The context is left at the first block not yet used.
bool begin(aead_work *work, poly1305_state *mac, const uint8_t key[32], const uint8_t nonce[12],
           uint32_t key_block, size_t len) {
    chacha20_state *cipher = &work->cipher;
    chacha20_set_up(cipher, key, nonce, 12, key_block);
    const bool short_message = len <= aead_short_max;
    if (short_message) {
        const size_t n = 64 + (len + 63) / 64 * 64;
        std::memset(work->stream, 0, n);
        chacha20_xor_through_last_block(cipher, work->stream, work->stream, n);
        poly1305_init(mac, work->stream);
    } else {
        // The block function alone: quicker here than the one-block kernel.
        uint32_t working[16];
        (void)chacha20_block(cipher, working); // a long message: not the last block
        secure_wipe(working, sizeof working);
        poly1305_init(mac, cipher->keystream);
        cipher->keystream_pos = chacha20_block_size;
    }
    return short_message;
}

// The work record as far as a message of len bytes used it: the keystream
// buffer only where begin filled it. Sizes the compiler knows: a memset of a
// length it does not costs a call.
void wipe_work(aead_work *work, size_t len) {
    if (len <= aead_short_max) {
        secure_wipe(work, sizeof *work);
    } else {
        secure_wipe(&work->cipher, sizeof work->cipher);
    }
}

void mac_lengths(poly1305_state *mac, uint64_t aad_len, uint64_t len) {
    uint8_t block[16];
    for (int i = 0; i < 8; ++i) {
        block[i] = uint8_t(aad_len >> (8 * i));
        block[8 + i] = uint8_t(len >> (8 * i));
    }
    poly1305_blocks(mac, block, 1);
}

// Opening's one pass over the ciphertext: each chunk of in is copied once
// into a buffer of this frame, MACed from that copy and decrypted from that
// same copy into out. What is decrypted is then what is authenticated,
// whatever the caller's buffer does meanwhile: another thread or process may
// write it, and out may be in. A short message takes its keystream from
// work->stream, a longer one from the context.
[[gnu::always_inline]] inline void mac_and_decrypt(aead_work *work, poly1305_state *mac,
                                                   bool short_message, const uint8_t *in,
                                                   uint8_t *out, size_t len) {
    alignas(64) uint8_t chunk[aead_chunk_size];
    poly1305_run run; // the MAC's lanes and powers of r kept from chunk to chunk
    poly1305_run_begin(&run, mac, len);
    for (size_t done = 0; done < len; done += aead_chunk_size) {
        const size_t n = len - done < aead_chunk_size ? len - done : aead_chunk_size;
        poly1305_run_padded_copy(&run, in + done, chunk, n); // the one read of these bytes
        if (short_message) {
            xor_bytes(out + done, chunk, work->stream + 64 + done, n);
        } else {
            chacha20_xor_through_last_block(&work->cipher, chunk, out + done, n);
        }
    }
    poly1305_run_end(&run);
    // chunk is left as it is: it holds ciphertext, which is public, and
    // nothing the key gives (the kernels and the MAC only read it).
}

#if CHACHA20_X86_KERNELS
// Whether the extended kernels take a message that `path` gives the
// one-pass kernels.
bool extended_one_pass(aead_path path, size_t len) {
    return path == aead_path::one_pass_avx512 && len <= aead_one_pass_extended_max;
}
#endif

// The construction under the XChaCha20 subkey and the 12-byte nonce
// 0 0 0 0 || nonce[16..23] (draft-irtf-cfrg-xchacha, section 2.3).
template <typename Tag, typename Construction>
int under_subkey(Construction run, const uint8_t key[32], const uint8_t nonce[24],
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 Tag *tag, aead_path path) {
    chacha20_state scratch;
    uint8_t subkey[32], short_nonce[12] = {};
    hchacha20_with(&scratch, key, nonce, subkey);
    for (int i = 0; i < 8; ++i) short_nonce[4 + i] = nonce[16 + i];
    const int status = run(subkey, short_nonce, 0, aad, aad_len, in, out, len, tag, path);
    secure_wipe(subkey, sizeof subkey);
    return status;
}

aead_path chosen_path(aead_path path, size_t len, size_t aad_len) {
    if (path != aead_path::chosen) return path;
    return aead_path_takes(aead_path::one_pass_avx512, len, aad_len) ? aead_path::one_pass_avx512
                                                                     : aead_path::general;
}

} // namespace

namespace {

// Whether the one-pass kernels run here and take messages of these lengths,
// up to max_len.
bool one_pass_takes(size_t len, size_t max_len, size_t aad_len) {
#if CHACHA20_X86_KERNELS
    return len <= max_len && aad_len <= aead_one_pass_max_aad && aead_one_pass_avx512_available();
#else
    (void)len, (void)max_len, (void)aad_len;
    return false;
#endif
}

} // namespace

bool aead_path_takes(aead_path path, size_t len, size_t aad_len) {
    switch (path) {
    case aead_path::chosen:
    case aead_path::general:
        return true;
    case aead_path::one_pass_avx512:
        return one_pass_takes(len, aead_one_pass_max, aad_len);
    }
    return false;
}

int aead_seal_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 uint8_t tag[16], aead_path path) {
    if (uint64_t(len) > aead_max_len(key_block)) return CHACHA20_E_EXHAUSTED;
#if CHACHA20_X86_KERNELS
    if (chosen_path(path, len, aad_len) == aead_path::one_pass_avx512) {
        run_one_pass(false, false, key, nonce, key_block, aad, aad_len, in, out, len, tag);
        return CHACHA20_OK;
    }
#else
    (void)path; // the general path is the one there is
#endif
    aead_work work;
    poly1305_state mac;
    const bool short_message = begin(&work, &mac, key, nonce, key_block, len);
    poly1305_padded(&mac, aad, aad_len);
    if (short_message) {
        xor_bytes(out, in, work.stream + 64, len); // the same XOR
        poly1305_padded(&mac, out, len);
    } else {
        // The MAC's lanes and powers of r kept from chunk to chunk.
        poly1305_run run;
        poly1305_run_begin(&run, &mac, len);
        for (size_t done = 0; done < len; done += aead_chunk_size) {
            const size_t n = len - done < aead_chunk_size ? len - done : aead_chunk_size;
            chacha20_xor_through_last_block(&work.cipher, in + done, out + done, n);
            poly1305_run_padded(&run, out + done, n);
        }
        poly1305_run_end(&run);
    }
    mac_lengths(&mac, aad_len, len);
    poly1305_finish(&mac, nullptr, 0, tag);
    // What the MAC's scalar runs spilled below this frame: r and the
    // accumulator.
    secure_wipe_stack<absorb_blocks_stack_wipe>();
    wipe_work(&work, len);
    return CHACHA20_OK;
}

uint32_t aead_open_unverified_at(aead_work *work, const uint8_t key[32], const uint8_t nonce[12],
                                 uint32_t key_block, const uint8_t *aad, size_t aad_len,
                                 const uint8_t *in, uint8_t *out, size_t len, const uint8_t tag[16],
                                 aead_path path) {
#if CHACHA20_X86_KERNELS
    if (chosen_path(path, len, aad_len) == aead_path::one_pass_avx512)
        return open_one_pass(false, key, nonce, key_block, aad, aad_len, in, out, len, tag);
#else
    (void)path;
#endif
    uint8_t expected[16];
    {
        poly1305_state mac;
        const bool short_message = begin(work, &mac, key, nonce, key_block, len);
        poly1305_padded(&mac, aad, aad_len);
        mac_and_decrypt(work, &mac, short_message, in, out, len);
        mac_lengths(&mac, aad_len, len);
        poly1305_finish(&mac, nullptr, 0, expected);
        secure_wipe_stack<absorb_blocks_stack_wipe>(); // as when sealing
    }
    const uint32_t good = poly1305_tags_equal(expected, tag);
    secure_wipe(expected, sizeof expected);
    return good;
}

int aead_open_at(const uint8_t key[32], const uint8_t nonce[12], uint32_t key_block,
                 const uint8_t *aad, size_t aad_len, const uint8_t *in, uint8_t *out, size_t len,
                 const uint8_t tag[16], aead_path path) {
    if (uint64_t(len) > aead_max_len(key_block)) return CHACHA20_E_EXHAUSTED;
    uint32_t good;
#if CHACHA20_X86_KERNELS
    if (chosen_path(path, len, aad_len) == aead_path::one_pass_avx512) {
        good = open_one_pass(false, key, nonce, key_block, aad, aad_len, in, out, len, tag);
    } else
#else
    (void)path;
#endif
    {
        aead_work work; // the general path's, wiped after
        good = aead_open_unverified_at(&work, key, nonce, key_block, aad, aad_len, in, out, len,
                                       tag, aead_path::general);
        wipe_work(&work, len);
    }
    // The verdict is the one value derived from the key that may decide a
    // branch: it is what the caller learns anyway.
    if (!good && len != 0) secure_wipe(out, len);
    return good ? int(CHACHA20_OK) : int(CHACHA20_E_AUTHENTICATION);
}

int aead_xseal(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, uint8_t *out, size_t len, uint8_t tag[16], aead_path path) {
    if (uint64_t(len) > aead_max_len(0)) return CHACHA20_E_EXHAUSTED;
    path = chosen_path(path, len, aad_len);
#if CHACHA20_X86_KERNELS
    if (extended_one_pass(path, len)) {
        run_one_pass(false, true, key, nonce, 0, aad, aad_len, in, out, len, tag);
        return CHACHA20_OK;
    }
#endif
    return under_subkey(aead_seal_at, key, nonce, aad, aad_len, in, out, len, tag, path);
}

int aead_xopen(const uint8_t key[32], const uint8_t nonce[24], const uint8_t *aad, size_t aad_len,
               const uint8_t *in, uint8_t *out, size_t len, const uint8_t tag[16], aead_path path) {
    if (uint64_t(len) > aead_max_len(0)) return CHACHA20_E_EXHAUSTED;
    path = chosen_path(path, len, aad_len);
#if CHACHA20_X86_KERNELS
    if (extended_one_pass(path, len)) {
        const uint32_t good = open_one_pass(true, key, nonce, 0, aad, aad_len, in, out, len, tag);
        if (!good && len != 0) secure_wipe(out, len); // as aead_open_at
        return good ? int(CHACHA20_OK) : int(CHACHA20_E_AUTHENTICATION);
    }
#endif
    return under_subkey(aead_open_at, key, nonce, aad, aad_len, in, out, len, tag, path);
}

bool aead_stream_one_pass_takes(size_t len, size_t ad_len) {
    return one_pass_takes(len, aead_one_pass_stream_max, ad_len);
}

void aead_stream_one_pass(bool pulling, const uint8_t key[32], const uint8_t nonce[12],
                          const uint8_t *ad, size_t ad_len, const uint8_t *in, uint8_t *out,
                          size_t len, uint8_t *tag_byte, uint8_t mac[16]) {
#if CHACHA20_X86_KERNELS
#define AEAD_RUN(kernel)                                                                           \
    do {                                                                                           \
        kernel(key, nonce, ad, ad_len, in, out, len, tag_byte, mac);                               \
        wipe_below_one_pass<kernel##_stack_wipe>();                                                \
    } while (0)
#define AEAD_RUN_SETS(sets)                                                                        \
    case sets:                                                                                     \
        if (pulling) {                                                                             \
            AEAD_RUN(aead_one_pass_pull_avx512_x##sets);                                           \
        } else {                                                                                   \
            AEAD_RUN(aead_one_pass_push_avx512_x##sets);                                           \
        }                                                                                          \
        return;
    switch (aead_one_pass_sets(64 + len)) {
        AEAD_RUN_SETS(1)
        AEAD_RUN_SETS(2)
        AEAD_RUN_SETS(3)
        AEAD_RUN_SETS(4)
        AEAD_RUN_SETS(5)
    }
#undef AEAD_RUN_SETS
#undef AEAD_RUN
#else
    // Never called: no kernel takes a message here.
    (void)pulling, (void)key, (void)nonce, (void)ad, (void)ad_len, (void)in, (void)out, (void)len;
    (void)tag_byte, (void)mac;
#endif
}
