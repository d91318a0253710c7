// Argument fuzzing of chacha20_init, hchacha20, and the refusals of
// chacha20_encrypt and chacha20_seek: lengths over the whole 64-bit range,
// null pointers, subkey aliasing key or nonce, odd addresses. The expected
// status comes from the order of tests written out here; buffers are exactly
// as long as the call may read, so AddressSanitizer sees any read past them.
#include <cstring>
#include <vector>

#include "chacha20_state.h"
#include "fuzz_input.h"
#include "openssl_oracle.h"

namespace {

// Lengths from the whole 64-bit range, with the valid ones and their
// truncations to 32 bits close at hand.
size_t decode_length(FuzzInput &in) {
    static const size_t near[] = {0, 8, 12, 16, 31, 32, 33, 24};
    const uint8_t mode = in.byte();
    switch (mode % 5) {
    case 0:
        return near[in.byte() % 8];
    case 1:
        return in.u64();
    case 2:
        return near[in.byte() % 8] + (size_t(in.u32() | 1) << 32);
    case 3:
        return ~size_t(0) - in.byte();
    default:
        return in.byte();
    }
}

// A buffer of exactly n bytes at an odd address when asked, filled from the
// input; n may be 0, and the pointer is still not null.
struct Buffer {
    std::vector<uint8_t> storage;
    uint8_t *p;
    Buffer(FuzzInput &in, size_t n) {
        const size_t shift = in.byte() % 8;
        storage.resize(shift + n + (n == 0 && shift == 0));
        p = storage.data() + shift;
        in.fill(p, n);
    }
};

void fuzz_init(FuzzInput &in) {
    const uint8_t nulls = in.byte();
    const size_t key_len = decode_length(in), nonce_len = decode_length(in);
    const bool nonce_ok = nonce_len == 8 || nonce_len == 12 || nonce_len == 16;
    Buffer key(in, key_len == 32 ? 32 : 0), nonce(in, nonce_ok ? nonce_len : 0);
    const std::vector<uint8_t> key_before = key.storage, nonce_before = nonce.storage;

    auto *const untouched = reinterpret_cast<chacha20_state *>(uintptr_t(0x5a5a5a5a));
    chacha20_state *state = untouched;
    const bool state_null = nulls & 1, key_null = nulls & 2, nonce_null = nulls & 4;
    const int expected = state_null || nonce_null    ? CHACHA20_E_NULL_ARG
                         : key_null || key_len != 32 ? CHACHA20_E_KEY_LENGTH
                         : !nonce_ok                 ? CHACHA20_E_NONCE_LENGTH
                                                     : CHACHA20_OK;
    const int status = chacha20_init(state_null ? nullptr : &state, key_null ? nullptr : key.p,
                                     key_len, nonce_null ? nullptr : nonce.p, nonce_len);
    FUZZ_CHECK(status == expected);
    FUZZ_CHECK(key.storage == key_before && nonce.storage == nonce_before);
    if (status != CHACHA20_OK) {
        FUZZ_CHECK(state == untouched);
        return;
    }
    // A new context: key and nonce words in place, counter 0, nothing buffered.
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(state->words[i] == fuzz_sigma[i]);
    for (int i = 0; i < 8; ++i) FUZZ_CHECK(state->words[4 + i] == fuzz_le32(key.p + 4 * i));
    const size_t first = 16 - nonce_len / 4;
    for (size_t i = 12; i < 16; ++i)
        FUZZ_CHECK(state->words[i] == (i < first ? 0 : fuzz_le32(nonce.p + 4 * (i - first))));
    FUZZ_CHECK(state->nonce_size == nonce_len && state->keystream_pos == 64);
    for (uint8_t b : state->keystream) FUZZ_CHECK(b == 0);
    if (nonce_len == 16) {
        uint8_t byte = 0;
        FUZZ_CHECK(chacha20_encrypt(state, &byte, &byte, decode_length(in)) ==
                   CHACHA20_E_NONCE_LENGTH);
        FUZZ_CHECK(chacha20_seek(state, in.u32(), in.u32(), in.u32()) == CHACHA20_E_NONCE_LENGTH);
    }
    FUZZ_CHECK(chacha20_destroy(state) == CHACHA20_OK);
}

void fuzz_hchacha20(FuzzInput &in) {
    const uint8_t nulls = in.byte(), alias = in.byte() % 3;
    Buffer key(in, 32), nonce(in, alias == 2 ? 32 : 16), separate(in, 32);
    uint8_t *subkey = alias == 0 ? separate.p : alias == 1 ? key.p : nonce.p;
    const bool key_null = nulls & 1, nonce_null = nulls & 2, subkey_null = nulls & 4;
    uint8_t expected[32];
    openssl_hchacha20(key.p, nonce.p, expected);
    const std::vector<uint8_t> key_before = key.storage, nonce_before = nonce.storage,
                               separate_before = separate.storage;

    const int status = hchacha20(key_null ? nullptr : key.p, nonce_null ? nullptr : nonce.p,
                                 subkey_null ? nullptr : subkey);
    if (key_null || nonce_null || subkey_null) {
        FUZZ_CHECK(status == CHACHA20_E_NULL_ARG);
        FUZZ_CHECK(key.storage == key_before && nonce.storage == nonce_before &&
                   separate.storage == separate_before);
        return;
    }
    FUZZ_CHECK(status == CHACHA20_OK);
    FUZZ_CHECK(std::memcmp(subkey, expected, 32) == 0);
    // Only the subkey's bytes changed.
    if (alias != 1) FUZZ_CHECK(key.storage == key_before);
    if (alias != 2) FUZZ_CHECK(nonce.storage == nonce_before);
    if (alias != 0) FUZZ_CHECK(separate.storage == separate_before);
}

// Refusals only: nothing may be read or written, whatever len claims.
void fuzz_refusals(FuzzInput &in) {
    static const uint8_t key[32] = {};
    static const uint8_t nonce16[16] = {};
    const uint8_t choice = in.byte();
    chacha20_state *state = nullptr;
    if (choice & 1) FUZZ_CHECK(chacha20_init(&state, key, 32, nonce16, 16) == CHACHA20_OK);
    uint8_t byte = 0x77;
    const bool in_null = choice & 2, out_null = choice & 4;
    const int encrypt_expected =
        state == nullptr || in_null || out_null ? CHACHA20_E_NULL_ARG : CHACHA20_E_NONCE_LENGTH;
    FUZZ_CHECK(chacha20_encrypt(state, in_null ? nullptr : &byte, out_null ? nullptr : &byte,
                                decode_length(in)) == encrypt_expected);
    FUZZ_CHECK(byte == 0x77);
    const int seek_expected = state == nullptr ? CHACHA20_E_NULL_ARG : CHACHA20_E_NONCE_LENGTH;
    FUZZ_CHECK(chacha20_seek(state, in.u32(), in.u32(), in.u32()) == seek_expected);
    FUZZ_CHECK(chacha20_destroy(state) == (state ? CHACHA20_OK : CHACHA20_E_NULL_ARG));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    while (!in.empty()) {
        switch (in.byte() % 3) {
        case 0:
            fuzz_init(in);
            break;
        case 1:
            fuzz_hchacha20(in);
            break;
        default:
            fuzz_refusals(in);
            break;
        }
    }
    return 0;
}
