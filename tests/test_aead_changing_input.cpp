// Open reads each ciphertext byte once (chacha20poly1305.h): whatever the
// caller's buffer does during the call, a success returns the decryption of
// exactly the bytes that were authenticated. Here another thread switches one
// ciphertext byte between its sealed value and that value's complement while
// open runs, over and over, so that one of the two states authenticates and
// the other does not. A second read of that byte (MAC first and decrypt
// later, or the other way round) sooner or later authenticates the one and
// decrypts the other: a success with a changed byte. No success may carry
// one, in place or not; a failure leaves out all zero.
//
// The race is deliberate: ThreadSanitizer would report it and valgrind
// serialises the threads, so the memcheck and tsan presets leave this out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "aead_construction.h"
#include "aead_support.h"
#include "test_support.h"

namespace {

// Switches *byte between a and b for as long as it holds one of them. Once
// open has written its plaintext byte there (in place), which the test makes
// differ from both, or zeroed it, the byte is left alone: what the caller
// finds after the call is what open wrote.
struct Flipper {
    uint8_t *byte;
    uint8_t a, b;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread thread;

    Flipper(uint8_t *at, uint8_t sealed) : byte(at), a(sealed), b(uint8_t(~sealed)) {
        thread = std::thread([this] {
            std::atomic_ref<uint8_t> ref(*byte);
            while (!stop.load(std::memory_order_relaxed)) {
                uint8_t seen = a;
                if (!ref.compare_exchange_strong(seen, b)) {
                    seen = b;
                    (void)ref.compare_exchange_strong(seen, a);
                }
                started.store(true, std::memory_order_relaxed);
            }
        });
        while (!started.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    Flipper(const Flipper &) = delete;
    Flipper &operator=(const Flipper &) = delete;
    ~Flipper() {
        stop.store(true);
        thread.join();
    }
};

// Lengths that each of the one-pass kernel's ways takes where the processor
// has it (one and two sets, whose MAC reads the input while the rounds run;
// four, whose MAC reads it after them), the general path's short-message
// limit, around the chunks that open copies, and a long message.
constexpr size_t lengths[] = {64,
                              aead_short_max,
                              aead_short_max + 1,
                              1000,
                              aead_chunk_size - 1,
                              aead_chunk_size + 1,
                              2 * aead_chunk_size + 17,
                              size_t(1) << 20};

// The keystream byte k at a flipped position must be neither 0 nor 0xff, so
// that neither the plaintext byte nor the plaintext of the complement equals
// a state the flipper switches between: each position moves on to the next
// byte where that holds.
std::vector<size_t> positions(const Bytes &keystream) {
    const size_t len = keystream.size();
    std::vector<size_t> at;
    for (size_t want : {size_t(0), len / 2, len - 1, aead_chunk_size - 1, aead_chunk_size}) {
        if (want >= len) continue;
        size_t p = want;
        while (keystream[p] == 0x00 || keystream[p] == 0xff) p = (p + 1) % len;
        at.push_back(p);
    }
    return at;
}

// Enough opens that a second read is caught many times over (about one
// open in four, where the two reads lie far apart), fewer for long
// messages, which take long under qemu.
size_t opens_for(size_t len) { return std::clamp<size_t>((size_t(2) << 20) / len, 16, 8000); }

TEST(AeadChangingInput, NoSuccessCarriesAChangedByte) {
    std::mt19937_64 rng(2323);
    for (const AeadForm &form : aead_forms) {
        for (size_t len : lengths) {
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
            const Bytes aad = random_bytes(rng, 13);
            Bytes msg = random_bytes(rng, len);
            // Each flipped byte is sealed as 0x5a, neither 0 nor 0xff, so that
            // a zeroed byte is left alone too.
            const Bytes zeros(len, 0);
            Bytes keystream = seal(form, key, nonce, aad, zeros);
            keystream.resize(len);
            const std::vector<size_t> flipped = positions(keystream);
            for (size_t p : flipped) msg[p] = uint8_t(keystream[p] ^ 0x5a);
            const Bytes sealed = seal(form, key, nonce, aad, msg);
            const Bytes ct(sealed.begin(), sealed.end() - 16);
            const uint8_t *tag = sealed.data() + len;
            for (bool in_place : {false, true}) {
                for (size_t p : flipped) {
                    SCOPED_TRACE(testing::Message() << form.name << ", " << len << " bytes, "
                                                    << (in_place ? "in place" : "out of place")
                                                    << ", byte " << p << " changing");
                    Bytes in = ct, out(len);
                    Flipper flipper(in.data() + p, ct[p]);
                    size_t wrong = 0;
                    for (size_t i = 0, n = opens_for(len); i < n; ++i) {
                        uint8_t *dst = out.data();
                        if (in_place) {
                            std::copy(ct.begin(), ct.end(), in.begin());
                            dst = in.data();
                        }
                        const int status = form.open(key.data(), nonce.data(), aad.data(),
                                                     aad.size(), in.data(), dst, len, tag);
                        const Bytes &expected = status == CHACHA20_OK ? msg : zeros;
                        if (!std::equal(dst, dst + len, expected.begin())) ++wrong;
                        ASSERT_TRUE(status == CHACHA20_OK || status == CHACHA20_E_AUTHENTICATION);
                    }
                    EXPECT_EQ(wrong, 0u) << "opens that returned other bytes than they verified";
                }
            }
        }
    }
}

// The secretstream's pull reads each byte once too (secretstream.h): the
// same race on a byte of the ciphertext, at lengths that the one-pass
// kernels take (two, three and five sets, the last up to 1216 bytes), the
// general path beyond them, around its chunks and long.
TEST(AeadChangingInput, NoPullSuccessCarriesAChangedByte) {
    std::mt19937_64 rng(2324);
    constexpr size_t abytes = SECRETSTREAM_ABYTES;
    for (const size_t len : {size_t(64), size_t(448), size_t(449), size_t(960), size_t(961),
                             aead_chunk_size + 1, size_t(1) << 20}) {
        const Bytes key = random_bytes(rng, 32), header = random_bytes(rng, 24);
        const Bytes ad = random_bytes(rng, 13);
        secretstream_state writer, reader;
        ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&writer, key.data(), header.data()),
                  CHACHA20_OK);
        ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&reader, key.data(), header.data()),
                  CHACHA20_OK);
        const auto push = [&](const Bytes &msg) {
            secretstream_state state = writer;
            Bytes pushed(len + abytes);
            EXPECT_EQ(secretstream_xchacha20poly1305_push(&state, pushed.data(), msg.data(), len,
                                                          ad.data(), ad.size(), 0),
                      CHACHA20_OK);
            return pushed;
        };
        const Bytes zeros(len, 0);
        const Bytes pushed_zeros = push(zeros);
        const Bytes keystream(pushed_zeros.begin() + 1, pushed_zeros.begin() + 1 + long(len));
        const std::vector<size_t> flipped = positions(keystream);
        Bytes msg = random_bytes(rng, len);
        for (size_t p : flipped) msg[p] = uint8_t(keystream[p] ^ 0x5a);
        const Bytes pushed = push(msg);
        for (size_t p : flipped) {
            SCOPED_TRACE(testing::Message()
                         << "pull, " << len << " bytes, byte " << p << " changing");
            Bytes in = pushed, out(len);
            Flipper flipper(in.data() + 1 + p, pushed[1 + p]);
            size_t wrong = 0;
            for (size_t i = 0, n = opens_for(len); i < n; ++i) {
                secretstream_state state = reader;
                uint8_t tag = 0;
                const int status = secretstream_xchacha20poly1305_pull(
                    &state, out.data(), &tag, in.data(), in.size(), ad.data(), ad.size());
                if (out != (status == CHACHA20_OK ? msg : zeros)) ++wrong;
                ASSERT_TRUE(status == CHACHA20_OK || status == CHACHA20_E_AUTHENTICATION);
            }
            EXPECT_EQ(wrong, 0u) << "pulls that returned other bytes than they verified";
        }
    }
}

} // namespace
