// Whole calls through the batch path against the block-at-a-time path: the
// same output bytes, status and record (all four fields) for every length and
// starting position, split sequences, and exhaustion inside what would be a
// batch. In a build without kernels the dispatching call is the scalar one.
#include <gtest/gtest.h>

#include <algorithm>

#include "batch_paths.h"
#include "test_support.h"

namespace {

// The paths are compared with chacha20_encrypt_with(..., scalar).
int scalar(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t len) {
    return chacha20_encrypt_with(state, in, out, len, chacha20_kernel_scalar);
}

constexpr uint64_t two32 = uint64_t(1) << 32, max64 = ~uint64_t(0);

// Where the stream starts: the counter's end lies within reach of a call of
// 1,100 bytes in the second and fourth forms.
struct Form {
    const char *name;
    size_t nonce_len;
    uint64_t block;
};
const Form forms[] = {
    {"12-byte nonce", 12, 1},
    {"12-byte nonce, exhaustion inside a batch", 12, two32 - 12},
    {"8-byte nonce across the carry into word 13", 8, two32 - 6},
    {"8-byte nonce, exhaustion inside a batch", 8, max64 - 12},
};

// A context at `block`, byte `offset` of it buffered; offset 64 means the
// block is next and nothing is buffered.
void place(chacha20_state *state, uint64_t block, uint32_t offset) {
    if (offset < 64) {
        ASSERT_EQ(chacha20_seek(state, uint32_t(block >> 32), uint32_t(block), offset),
                  CHACHA20_OK);
        return;
    }
    ASSERT_EQ(chacha20_seek(state, uint32_t((block - 1) >> 32), uint32_t(block - 1), 63),
              CHACHA20_OK);
    uint8_t byte = 0;
    ASSERT_EQ(scalar(state, &byte, &byte, 1), CHACHA20_OK);
}

// One call of len bytes from `start` on the given path, in place or between
// buffers at odd addresses; guard bytes around the output show what was
// written. Returns status, then the output area, then the record.
struct Outcome {
    int status;
    Bytes out;
    Bytes record;
    bool operator==(const Outcome &) const = default;
};

template <class Encrypt>
Outcome run(Encrypt encrypt, const chacha20_state &start, const Bytes &msg, size_t len,
            bool in_place, size_t shift) {
    chacha20_state state = start;
    Bytes buf(len + 32, 0xcc);
    Bytes in(len + 32);
    std::copy(msg.begin(), msg.begin() + long(len), in.begin() + long(shift));
    uint8_t *out = buf.data() + 8 + shift % 3;
    if (in_place) {
        std::copy(msg.begin(), msg.begin() + long(len), out);
        const int status = encrypt(&state, out, out, len);
        return {status, buf, snapshot(&state)};
    }
    const int status = encrypt(&state, in.data() + shift, out, len);
    return {status, buf, snapshot(&state)};
}

TEST(BatchEquivalence, EveryLengthAtEveryStartingOffset) {
    const std::vector<Path> paths = batch_paths();
    std::mt19937_64 rng(5);
    const Bytes msg = random_bytes(rng, 1100);
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        Context ctx(random_bytes(rng, 32), random_bytes(rng, f.nonce_len));
        for (uint32_t offset = 0; offset <= 64; ++offset) {
            place(ctx, f.block, offset);
            const chacha20_state start = *ctx.state;
            for (size_t len = 0; len <= msg.size(); ++len) {
                for (bool in_place : {false, true}) {
                    const size_t shift = (len + offset) % 8;
                    const Outcome expected = run(scalar, start, msg, len, in_place, shift);
                    for (const auto &p : paths) {
                        if (run(p, start, msg, len, in_place, shift) == expected) continue;
                        ADD_FAILURE() << p.name << ": offset " << offset << " len " << len
                                      << (in_place ? " in place" : " between buffers");
                    }
                }
            }
        }
    }
}

// Random sequences of calls, each compared after every call, and carried on
// past exhaustion (where every path must refuse alike until the seek).
TEST(BatchEquivalence, RandomSplitSequences) {
    const std::vector<Path> paths = batch_paths();
    std::mt19937_64 rng(6);
    for (int round = 0; round < 300; ++round) {
        const Form &f = forms[size_t(round) % std::size(forms)];
        Context ctx(random_bytes(rng, 32), random_bytes(rng, f.nonce_len));
        place(ctx, f.block + rng() % 4, uint32_t(rng() % 65));
        for (const auto &p : paths) {
            SCOPED_TRACE(testing::Message() << p.name << ", " << f.name << ", round " << round);
            chacha20_state a = *ctx.state, b = *ctx.state;
            std::mt19937_64 split{uint64_t(round)};
            for (int call = 0; call < 12; ++call) {
                const size_t kind = split() % 4;
                const size_t len = kind == 0   ? split() % 64
                                   : kind == 1 ? 64 * (split() % 20)
                                               : split() % 2000;
                const Bytes msg = random_bytes(split, len);
                const bool in_place = split() % 2 != 0;
                const size_t shift = split() % 8;
                const Outcome expected = run(scalar, a, msg, len, in_place, shift);
                const Outcome got = run(p, b, msg, len, in_place, shift);
                ASSERT_EQ(got, expected) << "call " << call << " len " << len;
                std::memcpy(&a, expected.record.data(), sizeof a);
                std::memcpy(&b, got.record.data(), sizeof b);
                if (call == 8) { // a seek back, which clears an exhaustion
                    ASSERT_EQ(chacha20_seek(&a, 0, 3, 5), chacha20_seek(&b, 0, 3, 5));
                }
            }
        }
    }
}

} // namespace
