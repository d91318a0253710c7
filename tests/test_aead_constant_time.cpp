// Secret-independent control flow and addresses in the AEAD, under valgrind
// memcheck (preset memcheck) as test_constant_time.cpp does for the cipher:
// key, AAD, message, ciphertext and tag bytes are marked undefined, so any
// branch or address that depends on them is an error. The nonce is public,
// as it is on the wire: the stream code reads the counter's high word,
// which holds nonce bytes in the 12-byte layout, and masks them out. Sealing is
// checked whole. Opening is checked up to its verdict: the one pass that MACs
// and decrypts, and the tag comparison, whose one-bit result decides the only
// branch (the wipe of out after a bad tag) and is public by design.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <random>

#include "aead_construction.h"
#include "aead_support.h"

namespace {

void mark_secret(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void mark_public(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out) b = uint8_t(rng());
    return out;
}

// Lengths around the padding, the blocks, the kernels' runs and the chunks.
constexpr size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 200, 511, 512, 1000, 4096, 4097, 9000};

// ciphertext || tag of a seal on secret inputs, made public again.
Bytes secret_seal(const AeadForm &form, Bytes key, const Bytes &nonce, Bytes aad, Bytes msg) {
    for (Bytes *b : {&key, &aad, &msg}) mark_secret(b->data(), b->size());
    Bytes out(msg.size() + 16);
    EXPECT_EQ(form.seal(key.data(), nonce.data(), aad.data(), aad.size(), msg.data(), out.data(),
                        msg.size(), out.data() + msg.size()),
              CHACHA20_OK);
    mark_public(out.data(), out.size());
    return out;
}

TEST(AeadConstantTime, SealWithEverythingSecret) {
    std::mt19937_64 rng(17);
    for (const AeadForm &form : aead_forms) {
        for (size_t len : lengths) {
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form.nonce_size);
            const Bytes aad = random_bytes(rng, len % 37), msg = random_bytes(rng, len);
            EXPECT_EQ(secret_seal(form, key, nonce, aad, msg), seal(form, key, nonce, aad, msg))
                << form.name << " length " << len;
        }
    }
}

// Decryption and verdict on secret inputs, for good and bad tags alike; and
// the keystream up to the counter's last block, which only the AEAD applies.
TEST(AeadConstantTime, OpenVerdictAndDecryption) {
    std::mt19937_64 rng(18);
    for (size_t len : lengths) {
        Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
        Bytes aad = random_bytes(rng, len % 29), msg = random_bytes(rng, len);
        const Bytes sealed = seal(aead_forms[0], key, nonce, aad, msg);
        for (bool forged : {false, true}) {
            Bytes ct(sealed.begin(), sealed.end() - 16), tag(sealed.end() - 16, sealed.end());
            tag[len % 16] ^= uint8_t(forged);
            for (Bytes *b : {&key, &aad, &ct, &tag}) mark_secret(b->data(), b->size());
            aead_work work;
            Bytes out(len);
            uint32_t good =
                aead_open_unverified_at(&work, key.data(), nonce.data(), 0, aad.data(), aad.size(),
                                        ct.data(), out.data(), len, tag.data());
            mark_public(&good, sizeof good);
            mark_public(out.data(), out.size());
            EXPECT_EQ(good, uint32_t(!forged)) << "length " << len;
            EXPECT_EQ(out, msg) << "length " << len;
            for (Bytes *b : {&key, &aad, &ct, &tag}) mark_public(b->data(), b->size());
        }
    }
    Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 150);
    const Bytes nonce = random_bytes(rng, 12);
    Bytes out(150), tag(16), back(150);
    const uint32_t key_block = 0xfffffffc; // three blocks left, the last one partly used
    mark_secret(key.data(), key.size());
    mark_secret(msg.data(), msg.size());
    ASSERT_EQ(aead_seal_at(key.data(), nonce.data(), key_block, nullptr, 0, msg.data(), out.data(),
                           150, tag.data()),
              CHACHA20_OK);
    for (Bytes *b : {&key, &out, &tag}) mark_public(b->data(), b->size());
    ASSERT_EQ(aead_open_at(key.data(), nonce.data(), key_block, nullptr, 0, out.data(), back.data(),
                           150, tag.data()),
              CHACHA20_OK);
    mark_public(msg.data(), msg.size());
    EXPECT_EQ(back, msg);
}

} // namespace
