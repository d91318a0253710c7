// Published vectors: RFC 8439's Poly1305 and AEAD examples, the XChaCha
// draft's AEAD vector, and the Go project's x/crypto tables (the edge cases
// of Poly1305's final reduction among them); and constructed inputs on which
// the AVX2 run's radix conversion carries from limb 1 into limb 2
// (make_poly1305_carry_vectors.py), with OpenSSL's tags.
#include <gtest/gtest.h>

#include "aead_support.h"
#include "aead_vectors.inc"
#include "poly1305.h"
#include "poly1305_carries.inc"

namespace {

void check_tags(const Poly1305Vector *vectors, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Poly1305Vector &v = vectors[i];
        const Bytes key = from_hex(v.key), msg = from_hex(v.msg);
        uint8_t tag[16];
        poly1305_mac(key.data(), msg.data(), msg.size(), tag);
        EXPECT_EQ(to_hex(Bytes(tag, tag + 16)), v.tag) << v.name;
    }
}

TEST(Poly1305, PublishedTags) { check_tags(poly1305_vectors, std::size(poly1305_vectors)); }

TEST(Poly1305, ConstructedCarries) {
    check_tags(carry_poly1305_vectors, std::size(carry_poly1305_vectors));
}

// Whole blocks in several calls give the tag of one call.
TEST(Poly1305, BlocksInPieces) {
    // The exhaustive split covers each block boundary: a 34-byte message has two whole blocks, so
    // first takes 0, 1 and 2. At either end one of the two calls gets a count of zero, which must
    // leave the state as it was.
    for (const auto &v : poly1305_vectors) {
        const Bytes key = from_hex(v.key), msg = from_hex(v.msg);
        const size_t blocks = msg.size() / 16;
        for (size_t first = 0; first <= blocks; ++first) {
            poly1305_state state;
            poly1305_init(&state, key.data());
            poly1305_blocks(&state, msg.data(), first);
            poly1305_blocks(&state, msg.data() + 16 * first, blocks - first);
            uint8_t tag[16];
            // Only the bytes after the last whole block go in here: 2 of the 34, from offset 32,
            // or none when the length is a multiple of 16.
            poly1305_finish(&state, msg.data() + 16 * blocks, msg.size() % 16, tag);
            ASSERT_EQ(to_hex(Bytes(tag, tag + 16)), v.tag) << v.name << " split at " << first;
        }
    }
}

// A failed ASSERT returns from this function, so the form's later vectors go unchecked; a failed
// EXPECT lets them run.
void check_form(const AeadForm &form, const AeadVector *vectors, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const AeadVector &v = vectors[i];
        const Bytes key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad);
        const Bytes plaintext = from_hex(v.plaintext), sealed = from_hex(v.sealed);
        // The raw calls below take the nonce as a bare pointer without a length, so a short one
        // would be read past its end.
        ASSERT_EQ(nonce.size(), form.nonce_size) << v.name;
        EXPECT_EQ(to_hex(seal(form, key, nonce, aad, plaintext)), v.sealed) << v.name;
        Bytes opened;
        EXPECT_EQ(open(form, key, nonce, aad, sealed, opened), CHACHA20_OK) << v.name;
        EXPECT_EQ(opened, plaintext) << v.name;

        // In place: out is in.
        const size_t len = plaintext.size();
        Bytes buffer = plaintext;
        uint8_t tag[16];
        ASSERT_EQ(form.seal(key.data(), nonce.data(), aad.data(), aad.size(), buffer.data(),
                            buffer.data(), len, tag),
                  CHACHA20_OK);
        // The published sealed form is the ciphertext followed by the 16-byte tag.
        buffer.insert(buffer.end(), tag, tag + 16);
        EXPECT_EQ(to_hex(buffer), v.sealed) << v.name << " in place";
        ASSERT_EQ(form.open(key.data(), nonce.data(), aad.data(), aad.size(), buffer.data(),
                            buffer.data(), len, tag),
                  CHACHA20_OK);
        // Opening rewrites only the first len bytes, so the tag appended above must be cut off
        // before comparing.
        buffer.resize(len);
        EXPECT_EQ(buffer, plaintext) << v.name << " in place";
    }
}

TEST(AeadVectors, ChaCha20Poly1305) {
    check_form(aead_forms[0], aead_ietf_vectors, std::size(aead_ietf_vectors));
}

TEST(AeadVectors, ConstructedCarries) {
    check_form(aead_forms[0], carry_aead_ietf_vectors, std::size(carry_aead_ietf_vectors));
}

TEST(AeadVectors, XChaCha20Poly1305) {
    check_form(aead_forms[1], aead_xchacha_vectors, std::size(aead_xchacha_vectors));
}

} // namespace
