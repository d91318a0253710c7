// The AEAD exports' contract: the argument tests and their order of every
// export of the module, the secretstream's too; the longest message,
// tampering of every kind rejected with the output wiped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "aead_construction.h"
#include "aead_support.h"

namespace {

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// The module's exports, as bits so that a row of the table names several.
namespace exports {
enum : unsigned {
    seal = 1 << 0,
    open = 1 << 1,
    xseal = 1 << 2,
    xopen = 1 << 3,
    init_push = 1 << 4,
    init_pull = 1 << 5,
    push = 1 << 6,
    pull = 1 << 7,
    rekey = 1 << 8,
    wipe = 1 << 9,
    count = 10,
    seals = seal | xseal,
    opens = open | xopen,
    aead = seals | opens,
    inits = init_push | init_pull,
};
constexpr const char *names[count] = {
    "chacha20poly1305_seal",
    "chacha20poly1305_open",
    "xchacha20poly1305_seal",
    "xchacha20poly1305_open",
    "secretstream_xchacha20poly1305_init_push",
    "secretstream_xchacha20poly1305_init_pull",
    "secretstream_xchacha20poly1305_push",
    "secretstream_xchacha20poly1305_pull",
    "secretstream_xchacha20poly1305_rekey",
    "secretstream_xchacha20poly1305_wipe",
};
} // namespace exports

// The buffers of a call. A secretstream message is pushed under ad (8
// bytes, 25 sent) and an empty one without ad (17 sent), each the first of
// its stream; out and tag start as a pattern, the state as the export finds
// it after init (a pattern for init itself).
struct Fixture {
    uint8_t key[32] = {}, nonce[24] = {}, ad[4] = {1, 2, 3, 4}, out[64], tag[16];
    uint8_t forged_empty[SECRETSTREAM_ABYTES] = {};
    Bytes message, empty;
    secretstream_state state;
};

// Any export's arguments: nonce is init's header, len pull's in_len, tag the
// AEAD's 16 bytes or pull's tag byte.
struct Args {
    secretstream_state *state;
    const uint8_t *key, *nonce, *ad;
    size_t ad_len;
    const uint8_t *in;
    uint8_t *out;
    size_t len;
    uint8_t *tag;
};

int call(unsigned e, const Args &a) {
    using namespace exports;
    switch (e) {
    case seal:
        return chacha20poly1305_seal(a.key, a.nonce, a.ad, a.ad_len, a.in, a.out, a.len, a.tag);
    case open:
        return chacha20poly1305_open(a.key, a.nonce, a.ad, a.ad_len, a.in, a.out, a.len, a.tag);
    case xseal:
        return xchacha20poly1305_seal(a.key, a.nonce, a.ad, a.ad_len, a.in, a.out, a.len, a.tag);
    case xopen:
        return xchacha20poly1305_open(a.key, a.nonce, a.ad, a.ad_len, a.in, a.out, a.len, a.tag);
    case init_push:
        return secretstream_xchacha20poly1305_init_push(a.state, a.key, a.nonce);
    case init_pull:
        return secretstream_xchacha20poly1305_init_pull(a.state, a.key, a.nonce);
    case push:
        return secretstream_xchacha20poly1305_push(a.state, a.out, a.in, a.len, a.ad, a.ad_len,
                                                   SECRETSTREAM_TAG_MESSAGE);
    case pull:
        return secretstream_xchacha20poly1305_pull(a.state, a.out, a.tag, a.in, a.len, a.ad,
                                                   a.ad_len);
    case rekey:
        return secretstream_xchacha20poly1305_rekey(a.state);
    default:
        return secretstream_xchacha20poly1305_wipe(a.state);
    }
}

// A row's change to the arguments as given.
#define CHANGE(...) [](Args &a, [[maybe_unused]] const Fixture &f) { __VA_ARGS__; }

// The tests of every export, in their order: null pointers, then the length,
// then (open, pull) the MAC; the first that fails decides. A refusal for a
// null pointer or the length writes nothing, and no refusal changes the
// state; a refused open or pull zeroes out. As given, each call is good but
// for open, whose tag is not the message's.
TEST(AeadContract, ArgumentTestsAndTheirOrderForEveryExport) {
    using namespace exports;
    constexpr int null = CHACHA20_E_NULL_ARG, exhausted = CHACHA20_E_EXHAUSTED,
                  forged = CHACHA20_E_AUTHENTICATION, ok = CHACHA20_OK;
    constexpr size_t aead_too_long = size_t(CHACHA20POLY1305_MAX_LEN + 1);
    constexpr size_t push_too_long = size_t(SECRETSTREAM_MESSAGEBYTES_MAX + 1);
    constexpr size_t abytes = SECRETSTREAM_ABYTES;
    constexpr size_t pull_too_long = push_too_long + abytes;
    const struct Row {
        unsigned exports;
        const char *what;
        void (*change)(Args &, const Fixture &);
        int status;
    } rows[] = {
        {seals | inits | push | pull | rekey | wipe, "as given", nullptr, ok},
        {opens, "as given", nullptr, forged},
        {aead | inits, "no key", CHANGE(a.key = nullptr), null},
        {aead, "no nonce", CHANGE(a.nonce = nullptr), null},
        {inits, "no header", CHANGE(a.nonce = nullptr), null},
        {aead | pull, "no tag", CHANGE(a.tag = nullptr), null},
        {inits | push | pull | rekey | wipe, "no state", CHANGE(a.state = nullptr), null},
        {aead | push | pull, "no ad with ad_len", CHANGE(a.ad = nullptr), null},
        {aead | push | pull, "no in with len", CHANGE(a.in = nullptr), null},
        {aead | push | pull, "no out with len", CHANGE(a.out = nullptr), null},
        {push, "no out for an empty message", CHANGE(a.out = nullptr, a.in = nullptr, a.len = 0),
         null},
        {push, "no ad or in for an empty message",
         CHANGE(a.ad = nullptr, a.ad_len = 0, a.in = nullptr, a.len = 0), ok},
        {opens, "no ad, in or out for an empty message",
         CHANGE(a.ad = nullptr, a.ad_len = 0, a.in = nullptr, a.out = nullptr, a.len = 0), forged},
        {seals, "no ad, in or out for an empty message",
         CHANGE(a.ad = nullptr, a.ad_len = 0, a.in = nullptr, a.out = nullptr, a.len = 0), ok},
        // Pull reads the MAC from in even for an empty message: no in is
        // refused at any length but 0, below the MAC's 17 bytes too.
        {pull, "no in, 1 byte", CHANGE(a.in = nullptr, a.len = 1), null},
        {pull, "no in, 16 bytes", CHANGE(a.in = nullptr, a.len = 16), null},
        {pull, "no in, 17 bytes", CHANGE(a.in = nullptr, a.len = 17), null},
        {pull, "no in, no bytes: no message", CHANGE(a.in = nullptr, a.len = 0, a.out = nullptr),
         forged},
        {pull, "16 bytes, too short for the MAC, no out", CHANGE(a.len = 16, a.out = nullptr),
         forged},
        {pull, "an empty message, no out",
         CHANGE(a.in = f.empty.data(), a.len = f.empty.size(), a.out = nullptr, a.ad = nullptr,
                a.ad_len = 0),
         ok},
        {pull, "a forged empty message, no out",
         CHANGE(a.in = f.forged_empty, a.len = sizeof f.forged_empty, a.out = nullptr,
                a.ad = nullptr, a.ad_len = 0),
         forged},
        {aead, "null before length", CHANGE(a.in = nullptr, a.len = aead_too_long), null},
        {push, "null before length", CHANGE(a.in = nullptr, a.len = push_too_long), null},
        {pull, "null before length", CHANGE(a.in = nullptr, a.len = pull_too_long), null},
        {aead, "too long", CHANGE(a.len = aead_too_long), exhausted},
        {push, "too long", CHANGE(a.len = push_too_long), exhausted},
        {pull, "too long", CHANGE(a.len = pull_too_long), exhausted},
        {aead | push | pull, "too long, nothing of it readable", CHANGE(a.len = SIZE_MAX),
         exhausted},
    };
    uint8_t in[64] = {};
    for (unsigned bit = 0; bit < count; ++bit) {
        const unsigned e = 1u << bit;
        for (const Row &row : rows) {
            if ((row.exports & e) == 0) continue;
            SCOPED_TRACE(testing::Message() << names[bit] << ": " << row.what);
            Fixture f;
            std::fill(std::begin(f.out), std::end(f.out), 0x5a);
            std::fill(std::begin(f.tag), std::end(f.tag), 0x5a);
            std::memset(&f.state, 0x5a, sizeof f.state);
            if (e & pull) {
                secretstream_state writer;
                f.message.resize(8 + abytes), f.empty.resize(abytes);
                for (auto [msg, ad_len] : {std::pair{&f.message, sizeof f.ad}, {&f.empty, 0}}) {
                    ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&writer, f.key, f.nonce),
                              ok);
                    ASSERT_EQ(secretstream_xchacha20poly1305_push(&writer, msg->data(), in,
                                                                  msg->size() - abytes, f.ad,
                                                                  ad_len, SECRETSTREAM_TAG_MESSAGE),
                              ok);
                }
            }
            if (e & (push | rekey | wipe)) {
                ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&f.state, f.key, f.nonce), ok);
            }
            if (e & pull) {
                ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&f.state, f.key, f.nonce), ok);
            }
            Args a = {&f.state, f.key, f.nonce, f.ad, sizeof f.ad, in, f.out, 8, f.tag};
            if (e & pull) a.in = f.message.data(), a.len = f.message.size();
            if (row.change) row.change(a, f);
            const secretstream_state before = f.state;

            const int status = call(e, a);
            EXPECT_EQ(status, row.status);
            if (status == ok) {
                if (e & wipe) {
                    EXPECT_EQ(Bytes(f.state.opaque, f.state.opaque + sizeof f.state),
                              Bytes(sizeof f.state, 0));
                }
                continue;
            }
            EXPECT_EQ(std::memcmp(&before, &f.state, sizeof before), 0) << "state changed";
            EXPECT_EQ(Bytes(f.tag, f.tag + 16), Bytes(16, 0x5a)) << "tag written";
            // What a refused open or pull zeroes: as much as its plaintext.
            size_t zeroed = 0;
            if (status == forged && a.out != nullptr) {
                zeroed = e & opens ? a.len : std::max(a.len, abytes) - abytes;
            }
            Bytes expected_out(sizeof f.out, 0x5a);
            std::fill_n(expected_out.begin(), std::min(zeroed, sizeof f.out), 0);
            EXPECT_EQ(Bytes(f.out, f.out + sizeof f.out), expected_out);
        }
    }
}

// The longest message ends at the counter's last block, 2^32 - 1. From block
// 0 that is 2^38 - 64 bytes; a key block near the end gives the same
// boundary at a testable size.
TEST(AeadContract, LongestMessageEndsAtTheLastBlock) {
    static_assert(aead_max_len(0) == CHACHA20POLY1305_MAX_LEN);
    static_assert(CHACHA20POLY1305_MAX_LEN == (uint64_t(1) << 38) - 64);
    std::mt19937_64 rng(38);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    for (uint32_t blocks_left : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 9u}) { // short and long paths
        const uint32_t key_block = 0xffffffff - blocks_left;
        const size_t max = size_t(aead_max_len(key_block));
        ASSERT_EQ(max, 64u * blocks_left);
        const Bytes msg = random_bytes(rng, max + 1);
        Bytes out(max + 1, 0x5a);
        uint8_t tag[16] = {}, no_tag[16] = {};
        EXPECT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                               out.data(), max + 1, tag),
                  CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(out, Bytes(max + 1, 0x5a)) << "refused, yet written";
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(no_tag, no_tag + 16));
        EXPECT_EQ(aead_open_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                               out.data(), max + 1, tag),
                  CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(out, Bytes(max + 1, 0x5a)) << "refused, yet written";

        for (size_t len : {max, max ? max - 1 : 0}) {
            ASSERT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(),
                                   out.data(), len, tag),
                      CHACHA20_OK)
                << len;
            Bytes back(len);
            ASSERT_EQ(aead_open_at(key.data(), nonce.data(), key_block, nullptr, 0, out.data(),
                                   back.data(), len, tag),
                      CHACHA20_OK);
            EXPECT_EQ(back, Bytes(msg.begin(), msg.begin() + long(len)));
        }
    }
}

// Every single-bit change of ciphertext, tag, AAD or nonce fails the tag,
// and the output is zeroed, in place or not. So does a wrong key.
TEST(AeadContract, EveryBitFlipIsRejected) {
    std::mt19937_64 rng(8439);
    for (const AeadForm &form : aead_forms) {
        for (size_t len : {0, 1, 37}) {
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
            const Bytes aad = random_bytes(rng, 21), msg = random_bytes(rng, len);
            const Bytes sealed = seal(form, key, nonce, aad, msg);
            // Which bytes a flip may touch: sealed (ciphertext and tag), aad, nonce, key.
            for (int part = 0; part < 4; ++part) {
                const Bytes &original = part == 0   ? sealed
                                        : part == 1 ? aad
                                        : part == 2 ? nonce
                                                    : key;
                for (size_t bit = 0; bit < 8 * original.size(); ++bit) {
                    Bytes s = sealed, a = aad, n = nonce, k = key;
                    Bytes &target = part == 0 ? s : part == 1 ? a : part == 2 ? n : k;
                    target[bit / 8] ^= uint8_t(1u << (bit % 8));
                    Bytes out;
                    ASSERT_EQ(open(form, k, n, a, s, out), CHACHA20_E_AUTHENTICATION)
                        << form.name << " part " << part << " bit " << bit;
                    ASSERT_EQ(out, Bytes(len, 0)) << "output not wiped";
                    // In place: the buffer that held the ciphertext is wiped.
                    Bytes buffer(s.begin(), s.end() - 16);
                    ASSERT_EQ(form.open(k.data(), n.data(), a.data(), a.size(), buffer.data(),
                                        buffer.data(), len, s.data() + len),
                              CHACHA20_E_AUTHENTICATION);
                    ASSERT_EQ(buffer, Bytes(len, 0));
                }
            }
            Bytes out;
            EXPECT_EQ(open(form, key, nonce, aad, sealed, out), CHACHA20_OK);
            EXPECT_EQ(out, msg);
        }
    }
}

} // namespace
