// The secretstream exports over byte strings, for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "chacha20poly1305.h"
#include "hex.h"

// Each wrapper sizes its output from the input's length; a failed push is reported here, while a
// pull's status goes back to the test to judge.
inline Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

inline Bytes stream_push(secretstream_state *state, const Bytes &msg, const Bytes &ad,
                         uint8_t tag) {
    Bytes out(msg.size() + SECRETSTREAM_ABYTES);
    // EXPECT_EQ does not end the test, so out is returned even after a failed push.
    EXPECT_EQ(secretstream_xchacha20poly1305_push(state, out.data(), msg.data(), msg.size(),
                                                  ad.data(), ad.size(), tag),
              CHACHA20_OK);
    return out;
}

struct Pulled {
    int status;
    Bytes msg;
    uint8_t tag;
};

// What pull returned and wrote; tag is 0xee where pull left it alone.
inline Pulled stream_pull(secretstream_state *state, const Bytes &in, const Bytes &ad) {
    // Input shorter than SECRETSTREAM_ABYTES gets an empty msg, as the unsigned subtraction would
    // wrap; the 0xaa fill makes bytes that pull never wrote recognisable.
    Pulled pulled{
        0, Bytes(in.size() < SECRETSTREAM_ABYTES ? 0 : in.size() - SECRETSTREAM_ABYTES, 0xaa),
        0xee};
    pulled.status = secretstream_xchacha20poly1305_pull(state, pulled.msg.data(), &pulled.tag,
                                                        in.data(), in.size(), ad.data(), ad.size());
    return pulled;
}
