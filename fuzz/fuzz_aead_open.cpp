// Opening under attack: both AEAD forms open either raw fuzz bytes as
// ciphertext and tag, or a message sealed here and then tampered with as the
// input says. Checked on every run: a bad tag releases nothing (out is all
// zeros), a good one gives the sealed message, OpenSSL agrees on which is
// which for the 12-byte form, and no access leaves the exactly sized buffers
// (AddressSanitizer).
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "chacha20poly1305.h"
#include "fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// OpenSSL's verdict on ciphertext and tag: true and the plaintext, or false.
bool openssl_open(const uint8_t *key, const uint8_t *nonce, const Bytes &aad, const Bytes &ct,
                  const uint8_t *tag, Bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    plain.assign(ct.size() + 16, 0);
    int n = 0;
    FUZZ_CHECK(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1);
    FUZZ_CHECK(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(tag)));
    if (!aad.empty()) {
        FUZZ_CHECK(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1);
    }
    if (!ct.empty()) {
        FUZZ_CHECK(EVP_DecryptUpdate(ctx, plain.data(), &n, ct.data(), int(ct.size())) == 1);
    }
    const bool good = EVP_DecryptFinal_ex(ctx, plain.data() + ct.size(), &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(ct.size());
    return good;
}

// Exactly sized copies, so that AddressSanitizer sees one byte too far.
Bytes take(FuzzInput &in, size_t n) {
    Bytes out(n);
    in.fill(out.data(), n);
    return out;
}

// Nothing but the pointer given when n is 0.
const uint8_t *data_or_null(const Bytes &b) { return b.empty() ? nullptr : b.data(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    const bool extended = flags & 1, in_place = flags & 2, tamper = flags & 4;
    const size_t nonce_len = extended ? 24 : 12;
    const auto seal = extended ? xchacha20poly1305_seal : chacha20poly1305_seal;
    const auto open = extended ? xchacha20poly1305_open : chacha20poly1305_open;

    const Bytes key = take(in, 32), nonce = take(in, nonce_len);
    Bytes aad = take(in, in.byte() % 80);
    const size_t len = (size_t(in.byte()) << 8 | in.byte()) % 4096;
    Bytes ct = take(in, len), tag = take(in, 16);
    Bytes plain; // what a successful open must give, when known
    Bytes open_nonce = nonce;
    bool unchanged = true; // after sealing: every byte as sealed

    if (tamper) {
        // ct so far is the message: seal it, then change what the input says.
        plain = ct;
        FUZZ_CHECK(seal(key.data(), nonce.data(), data_or_null(aad), aad.size(),
                        data_or_null(plain), ct.empty() ? nullptr : ct.data(), len,
                        tag.data()) == CHACHA20_OK);
        const Bytes sealed_ct = ct, sealed_tag = tag, sealed_aad = aad;
        while (!in.empty()) {
            const uint8_t where = in.byte(), mask = in.byte();
            const size_t at = size_t(in.byte()) << 8 | in.byte();
            Bytes &target = where % 4 == 0   ? ct
                            : where % 4 == 1 ? tag
                            : where % 4 == 2 ? aad
                                             : open_nonce;
            if (!target.empty()) target[at % target.size()] ^= mask;
        }
        unchanged =
            ct == sealed_ct && tag == sealed_tag && aad == sealed_aad && open_nonce == nonce;
    }

    Bytes out_storage(len, 0xa5);
    uint8_t *const out = len == 0 ? nullptr : in_place ? ct.data() : out_storage.data();
    const Bytes ct_before = ct;
    const int status = open(key.data(), open_nonce.data(), data_or_null(aad), aad.size(),
                            data_or_null(ct), out, len, tag.data());
    FUZZ_CHECK(status == CHACHA20_OK || status == CHACHA20_E_AUTHENTICATION);
    const Bytes got(out, out + len);
    if (status != CHACHA20_OK) {
        FUZZ_CHECK(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
    }
    if (!extended) {
        Bytes expected;
        const bool good =
            openssl_open(key.data(), open_nonce.data(), aad, ct_before, tag.data(), expected);
        FUZZ_CHECK(good == (status == CHACHA20_OK));
        if (good) FUZZ_CHECK(got == expected);
    }
    if (tamper) {
        // Any change is a forgery, whose tag holds with probability 2^-100 or so.
        FUZZ_CHECK((status == CHACHA20_OK) == unchanged);
        if (unchanged) FUZZ_CHECK(got == plain);
    }
    return 0;
}
