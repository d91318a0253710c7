// ChaCha20-Poly1305 and XChaCha20-Poly1305 seal and open, called through the
// exports of the built AEAD module, beside OpenSSL's EVP_chacha20_poly1305
// (one context kept, its key set once, a new nonce per message: its fastest
// use) and libsodium's detached calls, in one process run; the clock
// calibration beside them gives cycles (aead_report.py divides).
//
//   aead_bench --module=PATH [benchmark flags]
//
// Before the runs every peer's ciphertext and tag are compared at each size.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock_calibration.h"
#include "module_argument.h"

namespace {

using seal_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t, const uint8_t *,
                        uint8_t *, size_t, uint8_t *);
using open_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t, const uint8_t *,
                        uint8_t *, size_t, const uint8_t *);

struct Module {
    seal_fn seal[2] = {};
    open_fn open[2] = {};
};

bool load(const std::string &path, Module &m) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "aead_bench: %s\n", dlerror());
        return false;
    }
    m.seal[0] = reinterpret_cast<seal_fn>(dlsym(handle, "chacha20poly1305_seal"));
    m.open[0] = reinterpret_cast<open_fn>(dlsym(handle, "chacha20poly1305_open"));
    m.seal[1] = reinterpret_cast<seal_fn>(dlsym(handle, "xchacha20poly1305_seal"));
    m.open[1] = reinterpret_cast<open_fn>(dlsym(handle, "xchacha20poly1305_open"));
    return m.seal[0] && m.open[0] && m.seal[1] && m.open[1];
}

Module module;
const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t nonce[24] = {7, 0, 0, 0, 0x4a, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4};
const uint8_t aad[16] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3,
                         0xc4, 0xc5, 0xc6, 0xc7, 0,    0,    0,    0};
constexpr size_t aad_len = 12; // as in RFC 8439's example

// One peer's seal or open of a message in `buffer` (in place), tag beside it.
enum class Peer { ours, openssl, libsodium };

struct Message {
    std::vector<uint8_t> buffer, tag = std::vector<uint8_t>(16);
    explicit Message(size_t n) : buffer(n, 0x5a) {}
};

struct OpenSsl {
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new(), *open = EVP_CIPHER_CTX_new();
    OpenSsl() {
        EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key, nonce);
    }
};

bool run_seal(Peer peer, bool extended, OpenSsl *ossl, Message &m) {
    uint8_t *p = m.buffer.data();
    const size_t n = m.buffer.size();
    switch (peer) {
    case Peer::ours:
        return module.seal[extended](key, nonce, aad, aad_len, p, p, n, m.tag.data()) == 0;
    case Peer::openssl: {
        int out = 0;
        return EVP_EncryptInit_ex(ossl->seal, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(ossl->seal, nullptr, &out, aad, int(aad_len)) == 1 &&
               EVP_EncryptUpdate(ossl->seal, p, &out, p, int(n)) == 1 &&
               EVP_EncryptFinal_ex(ossl->seal, p + n, &out) == 1 &&
               EVP_CIPHER_CTX_ctrl(ossl->seal, EVP_CTRL_AEAD_GET_TAG, 16, m.tag.data()) == 1;
    }
    case Peer::libsodium:
        return (extended ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_encrypt_detached)(
                   p, m.tag.data(), nullptr, p, n, aad, aad_len, nullptr, nonce, key) == 0;
    }
    return false;
}

// Opens the sealed message in m into out, leaving m as it is.
bool run_open(Peer peer, bool extended, OpenSsl *ossl, const Message &m, uint8_t *out_bytes) {
    const uint8_t *p = m.buffer.data();
    uint8_t *o = out_bytes;
    const size_t n = m.buffer.size();
    switch (peer) {
    case Peer::ours:
        return module.open[extended](key, nonce, aad, aad_len, p, o, n, m.tag.data()) == 0;
    case Peer::openssl: {
        int out = 0;
        // OpenSSL's tag setter takes a non-const pointer but only reads it.
        uint8_t tag[16];
        std::memcpy(tag, m.tag.data(), 16);
        return EVP_DecryptInit_ex(ossl->open, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_CIPHER_CTX_ctrl(ossl->open, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
               EVP_DecryptUpdate(ossl->open, nullptr, &out, aad, int(aad_len)) == 1 &&
               EVP_DecryptUpdate(ossl->open, o, &out, p, int(n)) == 1 &&
               EVP_DecryptFinal_ex(ossl->open, o + n, &out) == 1;
    }
    case Peer::libsodium:
        return (extended ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_decrypt_detached)(
                   o, nullptr, p, n, m.tag.data(), aad, aad_len, nonce, key) == 0;
    }
    return false;
}

// Opening runs on a message sealed once before the loop, into a buffer of
// its own, so that every open verifies a good tag with nothing else timed
// (pausing the timer for a re-seal would cost more than a short open).
void bench(benchmark::State &state, Peer peer, bool extended, bool opening, size_t size) {
    OpenSsl ossl;
    Message m(size);
    std::vector<uint8_t> opened(size + 16);
    if (opening && !run_seal(peer, extended, &ossl, m)) state.SkipWithError("seal failed");
    for (auto _ : state) {
        const bool ok = opening ? run_open(peer, extended, &ossl, m, opened.data())
                                : run_seal(peer, extended, &ossl, m);
        if (!ok) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(m.buffer.data());
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

constexpr size_t sizes[] = {64, 256, 1024, 4096, 16384, 65536, 1 << 20};

// Every peer seals every size to the same bytes as ours.
bool peers_agree() {
    OpenSsl ossl;
    for (size_t size : sizes) {
        for (bool extended : {false, true}) {
            Message ours(size);
            if (!run_seal(Peer::ours, extended, &ossl, ours)) return false;
            for (Peer peer : {Peer::openssl, Peer::libsodium}) {
                if (peer == Peer::openssl && extended) continue;
                Message theirs(size);
                if (!run_seal(peer, extended, &ossl, theirs) || theirs.buffer != ours.buffer ||
                    theirs.tag != ours.tag) {
                    std::fprintf(stderr, "aead_bench: peers differ at %zu bytes\n", size);
                    return false;
                }
                std::vector<uint8_t> opened(size + 16);
                if (!run_open(Peer::ours, extended, &ossl, theirs, opened.data()) ||
                    !std::equal(opened.begin(), opened.begin() + long(size),
                                Message(size).buffer.begin()))
                    return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    const std::string path = module_argument(argc, argv, CHACHA20_AEAD_BENCH_MODULE, args);
    if (sodium_init() < 0 || !load(path, module) || !peers_agree()) return 1;
    benchmark::RegisterBenchmark("calibrate/dependent_adds", dependent_adds);
    const char *peer_names[] = {"module", "openssl", "libsodium"};
    for (bool opening : {false, true}) {
        for (bool extended : {false, true}) {
            for (Peer peer : {Peer::ours, Peer::openssl, Peer::libsodium}) {
                if (peer == Peer::openssl && extended) continue; // OpenSSL has no XChaCha
                for (size_t size : sizes) {
                    const std::string name =
                        std::string(opening ? "open/" : "seal/") +
                        (extended ? "xchacha20poly1305/" : "chacha20poly1305/") +
                        peer_names[int(peer)] + "/" + std::to_string(size);
                    benchmark::RegisterBenchmark(name.c_str(), bench, peer, extended, opening,
                                                 size);
                }
            }
        }
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
