// Helpers shared by the GoogleTest files.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chacha20_state.h"
#include "hex.h"

// Turns hex digits into state words, draws repeatable test bytes, and wraps the library's C
// context so that a test can encrypt and compare whole records. A Context converts to the raw
// pointer, so it goes straight into encrypt, snapshot or a library call. The context carries the
// stream position from one encrypt to the next, so the order of calls matters.
inline uint32_t word_from_hex(const char *hex8) {
    return static_cast<uint32_t>(std::stoul(std::string(hex8, 8), nullptr, 16));
}

inline Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A context that the test owns and releases, whatever the outcome.
struct Context {
    chacha20_state *state = nullptr;
    Context() = default;
    Context(const Bytes &key, const Bytes &nonce) {
        chacha20_init(&state, key.data(), key.size(), nonce.data(), nonce.size());
    }
    // A copy would hold the same pointer, and the second destructor would release it again.
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context() {
        if (state != nullptr) chacha20_destroy(state);
    }
    chacha20_state *operator->() const { return state; }
    operator chacha20_state *() const { return state; }
};

// The whole record as bytes, for "nothing changed" comparisons.
inline Bytes snapshot(const chacha20_state *state) {
    Bytes out(sizeof *state);
    std::memcpy(out.data(), state, sizeof *state);
    return out;
}

inline Bytes encrypt(chacha20_state *state, const Bytes &in, int expect_status = CHACHA20_OK) {
    Bytes out(in.size());
    const int status = chacha20_encrypt(state, in.data(), out.data(), in.size());
    // An unexpected status empties the result, so a comparison with non-empty expected bytes fails
    // in the calling test.
    if (status != expect_status) out.clear();
    return out;
}

inline const Bytes test_key = from_hex("000102030405060708090a0b0c0d0e0f"
                                       "101112131415161718191a1b1c1d1e1f");
inline const Bytes nonce8 = from_hex("0001020304050607");
inline const Bytes nonce12 = from_hex("000000090000004a00000000");
inline const Bytes nonce16 = from_hex("000102030405060708090a0b0c0d0e0f");
