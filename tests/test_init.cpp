// Creating and destroying contexts: order of argument tests, word layouts.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Covers the life of a context from argument checks to release. A table drives init through valid
// and refused calls and watches the output pointer, while the layout tests read the words directly
// to see where key, counter and nonce bytes land. Further tests compare contexts built in
// different ways, and the last one checks that the module entry point leaves the cipher
// unaffected.
constexpr size_t big = size_t(1) << 32;

// The three flags choose between a real pointer and null; the lengths are passed on unchanged
// either way.
struct InitCase {
    const char *name;
    bool state_out, key, nonce;
    size_t key_len, nonce_len;
    int status;
};

// Rows with two faults fix the order: state_out, then nonce pointer, then key pointer and key
// length, then nonce length. A null key counts as a key length error, not a null argument. The
// lengths above 2^32 catch truncation: big + 32 cut to 32 bits would be 32 and look valid.
const InitCase init_cases[] = {
    {"all valid, 8-byte nonce", true, true, true, 32, 8, CHACHA20_OK},
    {"all valid, 12-byte nonce", true, true, true, 32, 12, CHACHA20_OK},
    {"all valid, 16-byte nonce", true, true, true, 32, 16, CHACHA20_OK},
    {"null state_out beats everything", false, false, false, 0, 0, CHACHA20_E_NULL_ARG},
    {"null nonce beats null key", true, false, false, 32, 12, CHACHA20_E_NULL_ARG},
    {"null nonce beats key length", true, true, false, 31, 12, CHACHA20_E_NULL_ARG},
    {"null key is a key error", true, false, true, 32, 12, CHACHA20_E_KEY_LENGTH},
    {"null key beats nonce length", true, false, true, 32, 9, CHACHA20_E_KEY_LENGTH},
    {"key_len 0", true, true, true, 0, 12, CHACHA20_E_KEY_LENGTH},
    {"key_len 16", true, true, true, 16, 12, CHACHA20_E_KEY_LENGTH},
    {"key_len 31", true, true, true, 31, 12, CHACHA20_E_KEY_LENGTH},
    {"key_len 33", true, true, true, 33, 12, CHACHA20_E_KEY_LENGTH},
    {"key_len 2^32 + 32", true, true, true, big + 32, 12, CHACHA20_E_KEY_LENGTH},
    {"key_len beats nonce_len", true, true, true, 31, 9, CHACHA20_E_KEY_LENGTH},
    {"nonce_len 0", true, true, true, 32, 0, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 4", true, true, true, 32, 4, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 7", true, true, true, 32, 7, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 9", true, true, true, 32, 9, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 20", true, true, true, 32, 20, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 24", true, true, true, 32, 24, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 32", true, true, true, 32, 32, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 2^32 + 8", true, true, true, 32, big + 8, CHACHA20_E_NONCE_LENGTH},
    {"nonce_len 2^32 + 12", true, true, true, 32, big + 12, CHACHA20_E_NONCE_LENGTH},
};

TEST(Init, StatusFollowsTheOrderOfTests) {
    // Both buffers have 32 bytes, enough for every accepted length. The larger lengths in the
    // table have to be refused before any byte is read.
    const Bytes key(32, 0x42), nonce(32, 0x24);
    for (const auto &c : init_cases) {
        SCOPED_TRACE(c.name);
        const Bytes key_before = key, nonce_before = nonce;
        // An arbitrary non-null address that is only compared, never dereferenced. Starting from
        // null could not tell an untouched pointer from one that was cleared.
        auto *const sentinel = reinterpret_cast<chacha20_state *>(uintptr_t(0x5a5a5a5a));
        chacha20_state *out = sentinel;
        const int status = chacha20_init(c.state_out ? &out : nullptr, c.key ? key.data() : nullptr,
                                         c.key_len, c.nonce ? nonce.data() : nullptr, c.nonce_len);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(key, key_before);
        EXPECT_EQ(nonce, nonce_before);
        if (status == CHACHA20_OK) {
            ASSERT_NE(out, sentinel);
            EXPECT_EQ(out->nonce_size, c.nonce_len);
            EXPECT_EQ(chacha20_destroy(out), CHACHA20_OK);
        } else {
            EXPECT_EQ(out, sentinel) << "a refusal must leave *state_out alone";
        }
    }
}

TEST(Init, WordLayoutForEachNonceLength) {
    // Input state of RFC 8439 section 2.3.2, counter word 12 aside.
    const uint32_t key_and_constants[12] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                            0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    struct {
        Bytes nonce;
        // A 12-byte nonce fills words 13 to 15 and leaves word 12 as the counter. An 8-byte nonce
        // fills words 14 and 15 and leaves a two-word counter, and a 16-byte nonce takes all four
        // words.
        uint32_t tail[4]; // words 12 to 15
    } const cases[] = {
        {nonce12, {0, 0x09000000, 0x4a000000, 0}},
        {nonce8, {0, 0, 0x03020100, 0x07060504}},
        {nonce16, {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nonce.size());
        Context ctx(test_key, c.nonce);
        ASSERT_NE(ctx.state, nullptr);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(ctx->words[i], key_and_constants[i]) << i;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ctx->words[12 + i], c.tail[i]) << 12 + i;
        EXPECT_EQ(ctx->nonce_size, c.nonce.size());
        // Position 64 says that the buffer holds no unused keystream, so the zeros checked next
        // are never taken for keystream.
        EXPECT_EQ(ctx->keystream_pos, 64u);
        EXPECT_EQ(Bytes(ctx->keystream, ctx->keystream + 64), Bytes(64));
    }
}

TEST(Init, EightByteNonceEqualsTwelveWithFourLeadingZeros) {
    Bytes padded(4);
    padded.insert(padded.end(), nonce8.begin(), nonce8.end());
    // The padding puts zero in word 13, which is where the 8-byte form keeps its high counter
    // word, also zero at the start. The streams agree as long as the low word does not wrap, and
    // 1000 bytes need only 16 blocks. Snapshots are not compared because nonce_size differs.
    Context a(test_key, nonce8), b(test_key, padded);
    EXPECT_EQ(0, std::memcmp(a->words, b->words, sizeof a->words));
    EXPECT_EQ(encrypt(a, Bytes(1000)), encrypt(b, Bytes(1000)));
}

TEST(Init, OddAddressesGiveTheSameContext) {
    // The fixed alignment guarantees that offsets 1 and 35 are odd addresses, which a plain byte
    // array would not.
    alignas(16) uint8_t buf[64];
    std::memcpy(buf + 1, test_key.data(), 32);
    std::memcpy(buf + 35, nonce12.data(), 12);
    Context aligned(test_key, nonce12);
    chacha20_state *odd = nullptr;
    ASSERT_EQ(chacha20_init(&odd, buf + 1, 32, buf + 35, 12), CHACHA20_OK);
    EXPECT_EQ(snapshot(odd), snapshot(aligned));
    chacha20_destroy(odd);
}

TEST(Destroy, NullIsRefusedAndAContextIsReleased) {
    EXPECT_EQ(chacha20_destroy(nullptr), CHACHA20_E_NULL_ARG);
    chacha20_state *state = nullptr;
    ASSERT_EQ(chacha20_init(&state, test_key.data(), 32, nonce12.data(), 12), CHACHA20_OK);
    EXPECT_EQ(chacha20_destroy(state), CHACHA20_OK);
}

// Calls the entry point twice, since a second call could behave differently from the first, and
// compares encryption before and after with fresh contexts.
TEST(ModuleInit, ReturnsNullAndChangesNothing) {
    Context before(test_key, nonce12);
    const Bytes expected = encrypt(before, Bytes(100));
    EXPECT_EQ(PyInit__chacha20(), nullptr);
    EXPECT_EQ(PyInit__chacha20(), nullptr);
    Context after(test_key, nonce12);
    EXPECT_EQ(encrypt(after, Bytes(100)), expected);
}

} // namespace
