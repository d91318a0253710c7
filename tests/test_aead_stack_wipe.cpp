// No key-derived value outlives a call of the AEAD. Each seal and open runs
// on a stack this test owns (stack_scan.h), which is then searched for what
// the call computed, worked out here without the library's code: the
// keystream, permuted and key words of every block (the block function of
// reference_chacha20.h), the XChaCha20 subkey, and Poly1305's secrets from a
// plain rendering of its arithmetic (poly1305_secrets.h): r clamped, s,
// 5 r / 4, the powers of r the vector paths keep, the accumulator after the
// last block and, when opening, the tag expected. Values mod 2^130 - 5 that
// the library keeps partly reduced are sought in both forms, v and v + p, as
// 64-bit limbs, as 26-bit digits and as 44-bit limbs. The secretstream's push and pull
// likewise, with its stream key, its MAC input, the key a rekey makes and,
// when a pull is refused, the MAC it expected.
// Unoptimised and sanitized builds are skipped.
#include <cstring>
#include <string>

#include "aead_construction.h"
#include "chacha20poly1305.h"
#include "poly1305_secrets.h"
#include "secretstream_secrets.h"
#include "secure_wipe.h"
#include "stack_scan.h"
#include "test_support.h"

namespace {

using namespace stack_scan;
using poly1305_secrets::add_poly1305;
using poly1305_secrets::add_poly1305_over;

struct Form {
    const char *name;
    bool extended;
};

enum class Call { seal, open_good, open_bad };

struct Case {
    size_t len, aad_len;
};

// The one-pass kernel of each number of sets (up to 256, 512, 768 and 1024
// bytes; the extended nonce's up to 512), the general path's short messages
// (up to 448 bytes, keystream from the call that makes the Poly1305 key) and
// its chunked one, Poly1305's scalar runs and its vector runs (32 blocks and
// more in one call: the AAD or a chunk, and rounds of four groups from 64).
std::vector<Case> cases() {
    std::vector<Case> out;
    for (size_t len = 0; len <= 64; ++len) out.push_back({len, 13});
    const size_t longer[] = {255, 256,  448,  449,  512,  513,
                             600, 1000, 1024, 1025, 4096, aead_chunk_size + 512 + 17};
    for (const size_t len : longer)
        for (const size_t aad_len : {0, 13}) out.push_back({len, aad_len});
    out.push_back({0, 700});
    out.push_back({100, 700});
    return out;
}

void check_form(const Form &form) {
    std::mt19937_64 rng(form.extended ? 31 : 30);
    const Bytes nonce = random_bytes(rng, form.extended ? 24 : 12);
    OwnedStack stack;
    for (const Case &c : cases()) {
        const Bytes pt = random_bytes(rng, c.len), aad = random_bytes(rng, c.aad_len);
        for (const Call call : {Call::seal, Call::open_good, Call::open_bad}) {
            SCOPED_TRACE(testing::Message() << form.name << ", " << c.len << " bytes, AAD "
                                            << c.aad_len << ", call " << int(call));
            const auto seal = form.extended ? xchacha20poly1305_seal : chacha20poly1305_seal;
            const auto open = form.extended ? xchacha20poly1305_open : chacha20poly1305_open;
            const auto run = [&](const Bytes &key) {
                Bytes ct(c.len), tag(16), out(c.len);
                ASSERT_EQ(seal(key.data(), nonce.data(), aad.data(), aad.size(), pt.data(),
                               ct.data(), c.len, tag.data()),
                          CHACHA20_OK);
                if (call == Call::open_bad) tag[c.len % 16] ^= 0x40;
                int status = -1;
                stack.run([&] {
                    status = call == Call::seal
                                 ? seal(key.data(), nonce.data(), aad.data(), aad.size(), pt.data(),
                                        out.data(), c.len, tag.data())
                                 : open(key.data(), nonce.data(), aad.data(), aad.size(), ct.data(),
                                        out.data(), c.len, tag.data());
                });
                ASSERT_EQ(status, call == Call::open_bad ? int(CHACHA20_E_AUTHENTICATION)
                                                         : int(CHACHA20_OK));
            };
            const auto secrets_of = [&](const Bytes &key) {
                Secrets secrets;
                Bytes cipher_key = key, cipher_nonce = nonce;
                if (form.extended) {
                    const Bytes input(nonce.begin(), nonce.begin() + 16);
                    secrets.add_blocks(key, input, 0, 1, "HChaCha20's ");
                    const auto w = reference::permuted(reference::input_block(key, input, 0));
                    const Bytes all = reference::serialised(w);
                    cipher_key.assign(all.begin(), all.begin() + 16);
                    cipher_key.insert(cipher_key.end(), all.begin() + 48, all.end());
                    secrets.add("XChaCha20 subkey", cipher_key);
                    cipher_nonce.assign(4, 0);
                    cipher_nonce.insert(cipher_nonce.end(), nonce.begin() + 16, nonce.end());
                }
                secrets.add_blocks(cipher_key, cipher_nonce, 0, (c.len + 63) / 64 + 2);
                const Bytes otk = reference::keystream(cipher_key, cipher_nonce, 0, 0, 32);
                Bytes ct = reference::keystream(cipher_key, cipher_nonce, 1, 0, c.len);
                for (size_t i = 0; i < c.len; ++i) ct[i] ^= pt[i];
                const Bytes tag = add_poly1305(secrets, otk, aad, ct);
                if (call != Call::seal)
                    for (size_t i = 0; i < 16; i += 4)
                        secrets.add_word(reference::le32(tag.data() + i),
                                         "expected tag word " + std::to_string(i / 4));
                // This rendering holds the library to its own result: a
                // wrong one would search for values no call computes.
                Bytes lib_tag(16), lib_ct(c.len);
                EXPECT_EQ(seal(key.data(), nonce.data(), aad.data(), aad.size(), pt.data(),
                               lib_ct.data(), c.len, lib_tag.data()),
                          CHACHA20_OK);
                EXPECT_EQ(lib_ct, ct);
                EXPECT_EQ(lib_tag, tag);
                return secrets;
            };
            for (const auto &line : remains(stack, test_key, other_key, run, secrets_of))
                ADD_FAILURE() << line;
        }
    }
}

TEST(AeadStackWipe, TheCheckFindsPoly1305WordsLeftBehind) {
    SKIP_UNLESS_AS_RELEASED();
    // A careless MAC: r's low limb spilled as a register would be, and the
    // whole accumulator state left in its frame.
    struct Careless {
        [[gnu::noinline]] static void mac(const uint8_t *otk, uint8_t *tag) {
            uint64_t state[4];
            for (size_t i = 0; i < 4; ++i)
                state[i] = reference::le32(otk + 8 * i) | uint64_t(reference::le32(otk + 8 * i + 4))
                                                              << 32;
            state[0] &= 0x0ffffffc0fffffff;
            volatile uint64_t spilled = state[0];
            (void)spilled;
            std::memcpy(tag, state, 16);
            secure_wipe(state, 8);
            __asm__ volatile("" : : "r"(state) : "memory");
        }
    };
    const auto otk_of = [](const Bytes &key) {
        return reference::keystream(key, nonce12, 0, 0, 32);
    };
    OwnedStack stack;
    const auto found = remains(
        stack, test_key, other_key,
        [&](const Bytes &key) {
            const Bytes otk = otk_of(key);
            uint8_t tag[16];
            stack.run([&] { Careless::mac(otk.data(), tag); });
        },
        [&](const Bytes &key) {
            Secrets secrets;
            secrets.add("one-time key", otk_of(key));
            (void)add_poly1305(secrets, otk_of(key), {}, {});
            return secrets;
        });
    EXPECT_TRUE(any_starts_with(found, "r0, low half (single word)"));
    EXPECT_FALSE(any_starts_with(found, "one-time key"));
    EXPECT_TRUE(any_starts_with(found, "s0, low half (single word)"));
}

TEST(AeadStackWipe, ChaCha20Poly1305LeavesNoKeyStreamOrMacSecrets) {
    SKIP_UNLESS_AS_RELEASED();
    check_form({"ChaCha20-Poly1305", false});
}

TEST(AeadStackWipe, XChaCha20Poly1305LeavesNoKeyStreamSubkeyOrMacSecrets) {
    SKIP_UNLESS_AS_RELEASED();
    check_form({"XChaCha20-Poly1305", true});
}

// Push, pull, and a pull refused, of one message after init (header fixed),
// with and without a REKEY tag. The refused pull's message has its tag byte
// or a ciphertext byte altered, and the MAC pull expects of it is sought too.
// Lengths that each one-pass kernel takes (up to 192, 448, 704, 960 and
// 1216 bytes: block 1 encrypts the tag byte), the general path's short messages
// (ad beyond the kernels' 256 bytes) and its chunks.
TEST(AeadStackWipe, SecretstreamLeavesNoStreamKeyKeyStreamOrMacSecrets) {
    SKIP_UNLESS_AS_RELEASED();
    std::mt19937_64 rng(25);
    const Bytes header = random_bytes(rng, 24);
    OwnedStack stack;
    std::vector<Case> cases;
    for (const size_t len : {0, 1, 15, 16, 17, 64, 65, 1000, 4096 + 512 + 17})
        cases.push_back({len, size_t(len % 3 ? 13 : 0)});
    for (const size_t end :
         {192, 448, 704, 960, 1216}) { // a kernel's last length, the next one's first
        cases.push_back({end, 13});
        cases.push_back({end + 1, 0});
    }
    cases.push_back({aead_chunk_size + 512 + 17, 13});
    cases.push_back({100, 700});
    cases.push_back({384, 300});
    for (const auto &[len, ad_len] : cases) {
        for (const uint8_t tag :
             {uint8_t(SECRETSTREAM_TAG_MESSAGE), uint8_t(SECRETSTREAM_TAG_REKEY)}) {
            const Bytes pt = random_bytes(rng, len), ad = random_bytes(rng, ad_len);
            for (const Call call : {Call::seal, Call::open_good, Call::open_bad}) {
                SCOPED_TRACE(testing::Message() << "secretstream, " << len << " bytes, tag "
                                                << int(tag) << ", call " << int(call));
                Bytes pushed(len + SECRETSTREAM_ABYTES);
                const auto run = [&](const Bytes &key) {
                    secretstream_state writer, reader;
                    ASSERT_EQ(secretstream_xchacha20poly1305_init_push(&writer, key.data(),
                                                                       header.data()),
                              CHACHA20_OK);
                    ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(&reader, key.data(),
                                                                       header.data()),
                              CHACHA20_OK);
                    Bytes out(len + SECRETSTREAM_ABYTES);
                    uint8_t got = 0;
                    int status = -1;
                    if (call != Call::seal) {
                        (void)secretstream_xchacha20poly1305_push(&writer, pushed.data(), pt.data(),
                                                                  len, ad.data(), ad.size(), tag);
                        if (call == Call::open_bad)
                            pushed[len % 16] ^= 0x40; // as secrets_of alters it
                    }
                    stack.run([&] {
                        status =
                            call == Call::seal
                                ? secretstream_xchacha20poly1305_push(&writer, pushed.data(),
                                                                      pt.data(), len, ad.data(),
                                                                      ad.size(), tag)
                                : secretstream_xchacha20poly1305_pull(&reader, out.data(), &got,
                                                                      pushed.data(), pushed.size(),
                                                                      ad.data(), ad.size());
                    });
                    ASSERT_EQ(status, call == Call::open_bad ? int(CHACHA20_E_AUTHENTICATION)
                                                             : int(CHACHA20_OK));
                    secure_wipe(&writer, sizeof writer);
                    secure_wipe(&reader, sizeof reader);
                };
                const auto secrets_of = [&](const Bytes &key) {
                    namespace ss = secretstream_secrets;
                    Secrets secrets;
                    const Bytes k = ss::add_stream_key(secrets, key, header);
                    const Bytes nonce = ss::first_nonce(header);
                    const Bytes expected = ss::add_message(secrets, k, nonce, pt, ad, tag);
                    if (call == Call::open_bad) {
                        // The MAC pull expects of the altered message: a
                        // forgery of it, as open's expected tag is.
                        Bytes received = expected;
                        received[len % 16] ^= 0x40;
                        const Bytes forged =
                            ss::add_mac(secrets, k, nonce, received[0],
                                        Bytes(received.begin() + 1, received.end() - 16), ad);
                        for (size_t i = 0; i < 16; i += 4)
                            secrets.add_word(reference::le32(forged.data() + i),
                                             "expected MAC word " + std::to_string(i / 4));
                    }
                    // This rendering held to the library's bytes.
                    secretstream_state writer;
                    EXPECT_EQ(secretstream_xchacha20poly1305_init_push(&writer, key.data(),
                                                                       header.data()),
                              CHACHA20_OK);
                    Bytes lib(len + SECRETSTREAM_ABYTES);
                    EXPECT_EQ(secretstream_xchacha20poly1305_push(&writer, lib.data(), pt.data(),
                                                                  len, ad.data(), ad.size(), tag),
                              CHACHA20_OK);
                    EXPECT_EQ(to_hex(lib), to_hex(expected));
                    return secrets;
                };
                for (const auto &line : remains(stack, test_key, other_key, run, secrets_of))
                    ADD_FAILURE() << line;
            }
        }
    }
}

} // namespace
