// What pull refuses and what a refusal leaves: a stream with a message
// dropped, repeated, reordered, cut short or with any bit flipped (its
// ciphertext, MAC, tag byte or ad) fails with CHACHA20_E_AUTHENTICATION,
// zeros where the plaintext would be, the tag untouched and the state as it
// was. The argument tests of every export are test_aead_contract.cpp's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "secretstream_support.h"
#include "secretstream_vector.h"

namespace {

const Bytes key(32, 0x42);
const Bytes header = from_hex("000102030405060708090a0b0c0d0e0f1011121314151617");

struct Stream {
    std::vector<Bytes> messages, plaintexts, ads;
};

Stream pushed(size_t count) {
    std::mt19937_64 rng(7);
    secretstream_state state;
    EXPECT_EQ(secretstream_xchacha20poly1305_init_push(&state, key.data(), header.data()),
              CHACHA20_OK);
    Stream stream;
    for (size_t i = 0; i < count; ++i) {
        stream.plaintexts.push_back(random_bytes(rng, 40 + 7 * i));
        stream.ads.push_back(random_bytes(rng, i % 2 ? 5 : 0));
        const uint8_t tag = i + 1 == count ? SECRETSTREAM_TAG_FINAL : SECRETSTREAM_TAG_MESSAGE;
        stream.messages.push_back(stream_push(&state, stream.plaintexts[i], stream.ads[i], tag));
    }
    return stream;
}

secretstream_state reader() {
    secretstream_state state;
    EXPECT_EQ(secretstream_xchacha20poly1305_init_pull(&state, key.data(), header.data()),
              CHACHA20_OK);
    return state;
}

// A refused pull: the status, zeros for plaintext, tag and state unchanged.
void expect_refused(secretstream_state *state, const Bytes &in, const Bytes &ad) {
    const secretstream_state before = *state;
    const Pulled pulled = stream_pull(state, in, ad);
    EXPECT_EQ(pulled.status, CHACHA20_E_AUTHENTICATION);
    EXPECT_EQ(pulled.msg, Bytes(pulled.msg.size(), 0));
    EXPECT_EQ(pulled.tag, 0xee);
    EXPECT_EQ(std::memcmp(&before, state, sizeof before), 0);
}

// libsodium's bytes, pushed again and pulled.
TEST(SecretstreamContract, LibsodiumsStream) {
    const Bytes k = from_hex(secretstream_vector_key), h = from_hex(secretstream_vector_header);
    secretstream_state push, pull;
    ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&push, k.data(), h.data()), CHACHA20_OK);
    ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&pull, k.data(), h.data()), CHACHA20_OK);
    for (const SecretstreamMessage &m : secretstream_vector) {
        const Bytes msg = from_hex(m.plaintext), ad = from_hex(m.ad);
        EXPECT_EQ(to_hex(stream_push(&push, msg, ad, m.tag)), m.pushed);
        const Pulled pulled = stream_pull(&pull, from_hex(m.pushed), ad);
        ASSERT_EQ(pulled.status, CHACHA20_OK);
        EXPECT_EQ(pulled.msg, msg);
        EXPECT_EQ(pulled.tag, m.tag);
    }
}

TEST(SecretstreamContract, ReadsTheStreamInOrder) {
    const Stream stream = pushed(4);
    secretstream_state state = reader();
    for (size_t i = 0; i < 4; ++i) {
        const Pulled pulled = stream_pull(&state, stream.messages[i], stream.ads[i]);
        ASSERT_EQ(pulled.status, CHACHA20_OK);
        EXPECT_EQ(pulled.msg, stream.plaintexts[i]);
        EXPECT_EQ(pulled.tag, i == 3 ? SECRETSTREAM_TAG_FINAL : SECRETSTREAM_TAG_MESSAGE);
    }
}

// Each wrong next message is refused, and the right one still reads after.
TEST(SecretstreamContract, RefusesMessagesOutOfPlace) {
    const Stream s = pushed(4);
    struct Case {
        const char *name;
        size_t before;  // messages read first
        size_t offered; // then this one, which must be refused
    };
    const Case cases[] = {
        {"dropped", 1, 2}, {"reordered", 0, 1}, {"repeated", 2, 1}, {"from the end", 0, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        secretstream_state state = reader();
        for (size_t i = 0; i < c.before; ++i) {
            ASSERT_EQ(stream_pull(&state, s.messages[i], s.ads[i]).status, CHACHA20_OK);
        }
        expect_refused(&state, s.messages[c.offered], s.ads[c.offered]);
        EXPECT_EQ(stream_pull(&state, s.messages[c.before], s.ads[c.before]).msg,
                  s.plaintexts[c.before]);
    }
    // Another header, or another key, reads nothing.
    secretstream_state other;
    Bytes other_header = header;
    other_header[23] ^= 1;
    ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&other, key.data(), other_header.data()),
              CHACHA20_OK);
    expect_refused(&other, s.messages[0], s.ads[0]);
    Bytes other_key = key;
    other_key[0] ^= 0x80;
    ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&other, other_key.data(), header.data()),
              CHACHA20_OK);
    expect_refused(&other, s.messages[0], s.ads[0]);
}

TEST(SecretstreamContract, RefusesEveryFlippedBitAndEveryCut) {
    const Stream s = pushed(2);
    const Bytes &message = s.messages[1], &ad = s.ads[1];
    secretstream_state state = reader();
    ASSERT_EQ(stream_pull(&state, s.messages[0], s.ads[0]).status, CHACHA20_OK);
    for (size_t bit = 0; bit < 8 * message.size(); ++bit) {
        SCOPED_TRACE(testing::Message() << "message bit " << bit);
        Bytes flipped = message;
        flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
        expect_refused(&state, flipped, ad);
    }
    for (size_t bit = 0; bit < 8 * ad.size(); ++bit) {
        SCOPED_TRACE(testing::Message() << "ad bit " << bit);
        Bytes flipped = ad;
        flipped[bit / 8] ^= uint8_t(1 << (bit % 8));
        expect_refused(&state, message, flipped);
    }
    expect_refused(&state, message, Bytes()); // ad left out
    for (size_t len = 0; len < message.size(); ++len) {
        SCOPED_TRACE(testing::Message() << "cut to " << len);
        expect_refused(&state, Bytes(message.begin(), message.begin() + long(len)), ad);
    }
    Bytes longer = message;
    longer.push_back(0);
    expect_refused(&state, longer, ad);
    EXPECT_EQ(stream_pull(&state, message, ad).status, CHACHA20_OK);
}

} // namespace
