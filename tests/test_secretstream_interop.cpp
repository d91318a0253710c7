// The secretstream against libsodium's crypto_secretstream_xchacha20poly1305,
// live and both ways: each side pushes the same messages from one header,
// the bytes must agree, and each pulls what the other pushed. Random streams
// of every tag, explicit rekeys, ad of 0..300 bytes and messages of 0 to
// several KiB, and the rekey when the message counter wraps.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

#include "aead_one_pass.h"
#include "secretstream_construction.h"
#include "secretstream_support.h"

namespace {

struct Pair {
    secretstream_state ours_push, ours_pull;
    crypto_secretstream_xchacha20poly1305_state theirs_push, theirs_pull;
};

// Both sides started from one key and libsodium's random header.
void start(Pair *pair, const Bytes &key) {
    uint8_t header[crypto_secretstream_xchacha20poly1305_HEADERBYTES];
    ASSERT_EQ(
        crypto_secretstream_xchacha20poly1305_init_push(&pair->theirs_push, header, key.data()), 0);
    ASSERT_EQ(
        crypto_secretstream_xchacha20poly1305_init_pull(&pair->theirs_pull, header, key.data()), 0);
    ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&pair->ours_push, key.data(), header),
              CHACHA20_OK);
    ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&pair->ours_pull, key.data(), header),
              CHACHA20_OK);
}

// One message pushed by both, compared, and pulled by each from the other.
void exchange(Pair *pair, const Bytes &msg, const Bytes &ad, uint8_t tag) {
    const Bytes ours = stream_push(&pair->ours_push, msg, ad, tag);
    Bytes theirs(msg.size() + crypto_secretstream_xchacha20poly1305_ABYTES);
    ASSERT_EQ(crypto_secretstream_xchacha20poly1305_push(&pair->theirs_push, theirs.data(), nullptr,
                                                         msg.data(), msg.size(), ad.data(),
                                                         ad.size(), tag),
              0);
    ASSERT_EQ(to_hex(ours), to_hex(theirs));

    Bytes read(msg.size());
    unsigned char read_tag = 0xee;
    ASSERT_EQ(crypto_secretstream_xchacha20poly1305_pull(&pair->theirs_pull, read.data(), nullptr,
                                                         &read_tag, ours.data(), ours.size(),
                                                         ad.data(), ad.size()),
              0)
        << "libsodium refused our message";
    EXPECT_EQ(read, msg);
    EXPECT_EQ(read_tag, tag);

    const Pulled pulled = stream_pull(&pair->ours_pull, theirs, ad);
    ASSERT_EQ(pulled.status, CHACHA20_OK) << "we refused libsodium's message";
    EXPECT_EQ(pulled.msg, msg);
    EXPECT_EQ(pulled.tag, tag);
}

void rekey_all(Pair *pair) {
    crypto_secretstream_xchacha20poly1305_rekey(&pair->theirs_push);
    crypto_secretstream_xchacha20poly1305_rekey(&pair->theirs_pull);
    EXPECT_EQ(secretstream_xchacha20poly1305_rekey(&pair->ours_push), CHACHA20_OK);
    EXPECT_EQ(secretstream_xchacha20poly1305_rekey(&pair->ours_pull), CHACHA20_OK);
}

TEST(SecretstreamInterop, RandomStreamsOfEveryTag) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 rng(2527);
    const uint8_t tags[] = {SECRETSTREAM_TAG_MESSAGE, SECRETSTREAM_TAG_PUSH, SECRETSTREAM_TAG_REKEY,
                            SECRETSTREAM_TAG_FINAL};
    size_t messages = 0;
    for (int stream = 0; stream < 60; ++stream) {
        Pair pair;
        start(&pair, random_bytes(rng, 32));
        const int count = 1 + int(rng() % 30);
        for (int i = 0; i < count; ++i) {
            // Lengths around the 16- and 64-byte boundaries first, then any.
            const size_t len = stream == 0 ? size_t(i) * 9 : size_t(rng() % 6000);
            const size_t ad_len = rng() % 3 == 0 ? 0 : size_t(rng() % 301);
            // Mostly MESSAGE, as streams are; any byte now and then, which
            // both pass through, the REKEY bit deciding.
            const uint64_t pick = rng() % 16;
            const uint8_t tag = pick < 12   ? tags[pick % 4 == 0 ? pick / 4 % 4 : 0]
                                : pick < 15 ? tags[pick - 12 + 1]
                                            : uint8_t(rng());
            SCOPED_TRACE(testing::Message() << "stream " << stream << " message " << i << " len "
                                            << len << " ad " << ad_len << " tag " << int(tag));
            exchange(&pair, random_bytes(rng, len), random_bytes(rng, ad_len), tag);
            if (HasFatalFailure()) return;
            ++messages;
            if (rng() % 10 == 0) rekey_all(&pair);
        }
    }
    std::printf("messages exchanged with libsodium: %zu\n", messages);
}

// Each way a message can take (aead_path): the one-pass kernels where the
// processor has them, for every length that one of them takes and past the
// last (1216 bytes, five sets: block 1 encrypts the tag byte), and the general path,
// forced, for the same. One stream, libsodium pushing each message once;
// each path pushes it from a copy of our record (the same bytes as
// libsodium's, the same record after), pulls libsodium's (its message and
// tag byte), and refuses it with one bit flipped (out zeroed, the tag byte
// and the record untouched).
TEST(SecretstreamInterop, EveryLengthByEachPath) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 rng(2528);
    Pair pair;
    start(&pair, random_bytes(rng, 32));
    const size_t ad_lengths[] = {0, 13, 256};
    for (size_t len = 0; len <= aead_one_pass_stream_max + 100; ++len) {
        const size_t ad_len = ad_lengths[len % 3];
        const Bytes msg = random_bytes(rng, len), ad = random_bytes(rng, ad_len);
        const uint8_t tag = uint8_t(rng()); // any byte, the REKEY bit deciding
        Bytes theirs(len + SECRETSTREAM_ABYTES);
        ASSERT_EQ(crypto_secretstream_xchacha20poly1305_push(&pair.theirs_push, theirs.data(),
                                                             nullptr, msg.data(), len, ad.data(),
                                                             ad_len, tag),
                  0);
        Bytes flipped = theirs;
        flipped[(len * 131) % flipped.size()] ^= uint8_t(1 << (len % 8));
        secretstream_state pushed{}, pulled{};
        for (const aead_path path : {aead_path::general, aead_path::one_pass_avx512}) {
            if (path != aead_path::general && !aead_stream_one_pass_takes(len, ad_len)) continue;
            SCOPED_TRACE(testing::Message() << "len " << len << " ad " << ad_len << " tag "
                                            << int(tag) << " path " << int(path));
            secretstream_state writer = pair.ours_push, reader = pair.ours_pull;
            Bytes ours(len + SECRETSTREAM_ABYTES);
            secretstream_push_message(&writer, ours.data(), msg.data(), len, ad.data(), ad_len, tag,
                                      path);
            ASSERT_EQ(to_hex(ours), to_hex(theirs));

            secretstream_state refusing = reader;
            Bytes out(len, 0xaa);
            uint8_t got = 0xee;
            ASSERT_EQ(secretstream_pull_message(&refusing, out.data(), &got, flipped.data(),
                                                flipped.size(), ad.data(), ad_len, path),
                      CHACHA20_E_AUTHENTICATION);
            EXPECT_EQ(out, Bytes(len, 0));
            EXPECT_EQ(got, 0xee);
            EXPECT_EQ(to_hex(Bytes(refusing.opaque, refusing.opaque + SECRETSTREAM_STATEBYTES)),
                      to_hex(Bytes(reader.opaque, reader.opaque + SECRETSTREAM_STATEBYTES)));

            ASSERT_EQ(secretstream_pull_message(&reader, out.data(), &got, theirs.data(),
                                                theirs.size(), ad.data(), ad_len, path),
                      CHACHA20_OK);
            EXPECT_EQ(out, msg);
            EXPECT_EQ(got, tag);
            if (path != aead_path::general) {
                EXPECT_EQ(0, std::memcmp(&writer, &pushed, sizeof writer));
                EXPECT_EQ(0, std::memcmp(&reader, &pulled, sizeof reader));
            }
            pushed = writer, pulled = reader;
        }
        pair.ours_push = pushed, pair.ours_pull = pulled;
    }
}

// The counter starts a few messages before 2^32 on both sides (libsodium's
// state is a public record: its nonce begins with the counter), so that the
// stream rekeys when it wraps to 0, with and without a REKEY tag there.
TEST(SecretstreamInterop, RekeyWhenTheCounterWraps) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937_64 rng(32);
    for (uint8_t tag_at_wrap :
         {uint8_t(SECRETSTREAM_TAG_MESSAGE), uint8_t(SECRETSTREAM_TAG_REKEY)}) {
        Pair pair;
        start(&pair, random_bytes(rng, 32));
        const uint32_t near_end = 0xfffffffd;
        for (auto *theirs : {&pair.theirs_push, &pair.theirs_pull}) {
            for (int i = 0; i < 4; ++i) theirs->nonce[i] = uint8_t(near_end >> (8 * i));
        }
        secretstream_set_counter(&pair.ours_push, near_end);
        secretstream_set_counter(&pair.ours_pull, near_end);
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE(testing::Message()
                         << "message " << i << " tag at wrap " << int(tag_at_wrap));
            const uint8_t tag = i == 2 ? tag_at_wrap : uint8_t(SECRETSTREAM_TAG_MESSAGE);
            exchange(&pair, random_bytes(rng, 100 + size_t(i)), Bytes(), tag);
            if (HasFatalFailure()) return;
        }
        // After the wrap the counter is 1 again and the key has changed.
        EXPECT_EQ(to_hex(Bytes(pair.ours_push.opaque, pair.ours_push.opaque + 32)),
                  to_hex(Bytes(pair.theirs_push.k, pair.theirs_push.k + 32)));
        EXPECT_EQ(pair.ours_push.opaque[32], 4);
    }
}

} // namespace
