// No key-derived value outlives a call of the AEAD. Each seal and open runs
// on a stack this test owns (stack_scan.h), which is then searched for what
// the call computed, worked out here without the library's code: the
// keystream, permuted and key words of every block (the block function of
// reference_chacha20.h), the XChaCha20 subkey, and Poly1305's secrets from a
// plain rendering of its arithmetic: r clamped, s, 5 r / 4, the powers of r
// the vector paths keep, the accumulator after the last block and, when
// opening, the tag expected. Values mod 2^130 - 5 that the library keeps
// partly reduced are sought in both forms, v and v + p, as 64-bit limbs, as
// 26-bit digits and as 44-bit limbs. Unoptimised and sanitized builds are skipped.
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "chacha20poly1305.h"
#include "secure_wipe.h"
#include "stack_scan.h"
#include "test_support.h"

namespace {

using namespace stack_scan;

// A value below 2^131 as five 26-bit digits, the top one wider.
using Digits = std::array<uint64_t, 5>;

constexpr uint64_t digit_mask = (uint64_t(1) << 26) - 1;
constexpr Digits p_digits = {digit_mask - 4, digit_mask, digit_mask, digit_mask, digit_mask};

Digits carried(Digits d) {
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < 4; ++i) d[i + 1] += d[i] >> 26, d[i] &= digit_mask;
        d[0] += 5 * (d[4] >> 26), d[4] &= digit_mask;
    }
    return d;
}

// d mod p in full, from a carried d.
Digits reduced(Digits d) {
    for (size_t i = 0; i < 4; ++i) d[i + 1] += d[i] >> 26, d[i] &= digit_mask;
    Digits g = d;
    g[0] += 5;
    for (size_t i = 0; i < 4; ++i) g[i + 1] += g[i] >> 26, g[i] &= digit_mask;
    if (g[4] >> 26) { // d + 5 >= 2^130: d - p = d + 5 - 2^130
        g[4] &= digit_mask;
        return g;
    }
    return d;
}

Digits times(const Digits &a, const Digits &b) {
    Digits d{};
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j) d[(i + j) % 5] += a[i] * b[j] * (i + j >= 5 ? 5 : 1);
    return reduced(carried(d));
}

Digits plus(const Digits &a, const Digits &b) {
    Digits d;
    for (size_t i = 0; i < 5; ++i) d[i] = a[i] + b[i];
    return d;
}

// Up to 17 little-endian bytes.
Digits from_bytes(const uint8_t *p, size_t n) {
    uint8_t b[24] = {};
    std::memcpy(b, p, n);
    Digits d;
    for (size_t i = 0; i < 5; ++i) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v |= uint64_t(b[(26 * i) / 8 + k]) << (8 * k);
        d[i] = (v >> ((26 * i) % 8)) & (i == 4 ? ~uint64_t(0) >> 2 : digit_mask);
    }
    return d;
}

// The value of carried digits below 2^131 as 64-bit limbs.
std::array<uint64_t, 3> limbs64(const Digits &d) {
    return {d[0] | d[1] << 26 | d[2] << 52, d[2] >> 12 | d[3] << 14 | d[4] << 40, d[4] >> 24};
}

void add_limb(Secrets &secrets, uint64_t limb, const std::string &name) {
    secrets.add_word(uint32_t(limb), name + ", low half");
    secrets.add_word(uint32_t(limb >> 32), name + ", high half");
}

// A value mod p as the library may hold it: v or v + p, in 64-bit limbs or
// 26-bit digits, the digits also times 5 (the vector path's s).
void add_value(Secrets &secrets, const Digits &v, const std::string &name) {
    for (const bool above : {false, true}) {
        const Digits d = above ? plus(v, p_digits) : v;
        const std::string form = name + (above ? " + p" : "");
        Digits c = d;
        for (size_t i = 0; i < 4; ++i) c[i + 1] += c[i] >> 26, c[i] &= digit_mask;
        const auto l = limbs64(c);
        for (size_t i = 0; i < 3; ++i)
            add_limb(secrets, l[i], form + ", limb " + std::to_string(i));
        for (size_t i = 0; i < 5; ++i) {
            secrets.add_word(uint32_t(c[i]), form + ", digit " + std::to_string(i));
            secrets.add_word(uint32_t(5 * c[i]), form + ", 5 times digit " + std::to_string(i));
        }
        // The IFMA path's 44-bit limbs, and 20 times them (its s): their low
        // 32 bits, as the top 12 of a limb would match too much by chance.
        const uint64_t mask44 = (uint64_t(1) << 44) - 1;
        const uint64_t l44[3] = {l[0] & mask44, (l[0] >> 44 | l[1] << 20) & mask44,
                                 l[1] >> 24 | l[2] << 40};
        for (size_t i = 0; i < 3; ++i) {
            secrets.add_word(uint32_t(l44[i]), form + ", 44-bit limb " + std::to_string(i));
            secrets.add_word(uint32_t(20 * l44[i]),
                             form + ", 20 times 44-bit limb " + std::to_string(i));
        }
    }
}

// Poly1305's secrets for one-time key `otk` (r || s) over the AEAD's MAC
// input; returns the tag, so that the caller can hold this rendering to the
// library's.
Bytes add_poly1305(Secrets &secrets, const Bytes &otk, const Bytes &aad, const Bytes &ct) {
    Bytes clamped(otk.begin(), otk.begin() + 32);
    static const uint8_t clamp[16] = {0xff, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f,
                                      0xfc, 0xff, 0xff, 0x0f, 0xfc, 0xff, 0xff, 0x0f};
    for (size_t i = 0; i < 16; ++i) clamped[i] &= clamp[i];
    secrets.add("clamped r || s", clamped);
    uint64_t r[2], s[2];
    std::memcpy(r, clamped.data(), 16);
    std::memcpy(s, clamped.data() + 16, 16);
    if constexpr (std::endian::native == std::endian::big)
        for (uint64_t *v : {&r[0], &r[1], &s[0], &s[1]}) *v = __builtin_bswap64(*v);
    add_limb(secrets, r[0], "r0");
    add_limb(secrets, r[1], "r1");
    add_limb(secrets, r[1] + (r[1] >> 2), "r1 + r1 / 4");
    add_limb(secrets, s[0], "s0");
    add_limb(secrets, s[1], "s1");

    const Digits r1 = from_bytes(clamped.data(), 16);
    Digits power = r1;
    // The AVX2 path keeps r..r^4 and r^8, the IFMA path r..r^16.
    for (int k = 1; k <= 16; ++k) {
        if (k != 1) power = times(power, r1);
        add_value(secrets, power, "r^" + std::to_string(k));
    }

    Bytes input = aad;
    input.resize((aad.size() + 15) / 16 * 16);
    input.insert(input.end(), ct.begin(), ct.end());
    input.resize((input.size() + 15) / 16 * 16);
    for (const uint64_t n : {uint64_t(aad.size()), uint64_t(ct.size())})
        for (int i = 0; i < 8; ++i) input.push_back(uint8_t(n >> (8 * i)));
    Digits h{};
    for (size_t at = 0; at < input.size(); at += 16) {
        Digits m = from_bytes(input.data() + at, 16);
        m[4] |= uint64_t(1) << 24;
        h = times(carried(plus(h, m)), r1);
    }
    add_value(secrets, h, "accumulator h after the last block");

    const auto l = limbs64(h);
    __extension__ typedef unsigned __int128 u128;
    const u128 sum = (u128(l[1]) << 64 | l[0]) + (u128(s[1]) << 64 | s[0]);
    Bytes tag(16);
    for (size_t i = 0; i < 16; ++i) tag[i] = uint8_t(sum >> (8 * i));
    return tag;
}

struct Form {
    const char *name;
    bool extended;
};

enum class Call { seal, open_good, open_bad };

struct Case {
    size_t len, aad_len;
};

// The short-message path (up to 448 bytes, keystream from the call that
// makes the Poly1305 key) and the chunked one, Poly1305's scalar runs and its
// vector runs (32 blocks and more in one call: the AAD or a chunk).
std::vector<Case> cases() {
    std::vector<Case> out;
    for (size_t len = 0; len <= 64; ++len) out.push_back({len, 13});
    for (const size_t len : {255, 256, 448, 449, 1000, 4096 + 512 + 17})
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

} // namespace
