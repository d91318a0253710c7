// ChaCha20-Poly1305 and XChaCha20-Poly1305 seal and open, called through the
// exports of the built AEAD module, beside OpenSSL's EVP_chacha20_poly1305
// (one context kept, its key set once, a new nonce per message: its fastest
// use), Intel's ipsec-mb (its job API, and its direct
// IMB_CHACHA20_POLY1305_* calls, on the manager its auto-detection picks;
// x86-64 only) and libsodium's detached calls, in one process run; the clock calibration
// beside them gives cycles (aead_report.py divides).
//
//   aead_bench --module=PATH [benchmark flags]
//
// Before the runs every peer's ciphertext and tag are compared with ours at
// each size, in place and between buffers, and ours opens what each sealed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock_calibration.h"
#include "module_argument.h"

#if CHACHA20_BENCH_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace {

using seal_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t, const uint8_t *,
                        uint8_t *, size_t, uint8_t *);
using open_fn = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t, const uint8_t *,
                        uint8_t *, size_t, const uint8_t *);

// Index 0 holds the ChaCha20-Poly1305 exports and index 1 the XChaCha20 ones, so a bool `extended`
// indexes the arrays directly: false converts to 0, true to 1.
struct Module {
    seal_fn seal[2] = {};
    open_fn open[2] = {};
};

// Fills m from the library at path. The handle is not closed, because the pointers left in m lead
// into the loaded library and are called until the process ends. A missing export leaves its
// pointer null and makes the result false.
bool load(const std::string &path, Module &m) {
    // RTLD_NOW resolves the module's symbols here, so that no lazy binding falls into a timed
    // call; RTLD_LOCAL keeps its names from serving libraries loaded later.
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
// Long enough for the extended form, which reads all 24 bytes; the other form takes the first 12
// from the same array. The last two bytes have no initializer and are zero.
const uint8_t nonce[24] = {7, 0, 0, 0, 0x4a, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4};
const uint8_t aad[16] = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3,
                         0xc4, 0xc5, 0xc6, 0xc7, 0,    0,    0,    0};
constexpr size_t aad_len = 12; // as in RFC 8439's example

enum class Peer { ours, openssl, ipsecmb_job, ipsecmb_direct, libsodium };
constexpr Peer all_peers[] = {Peer::ours, Peer::openssl, Peer::ipsecmb_job, Peer::ipsecmb_direct,
                              Peer::libsodium};
const char *const peer_names[] = {"module", "openssl", "ipsecmb_job", "ipsecmb_direct",
                                  "libsodium"};

// Only ours and libsodium have XChaCha20-Poly1305; ipsec-mb is built for
// x86-64 alone.
bool has_form(Peer peer, bool extended) {
#if !CHACHA20_BENCH_IPSEC_MB
    if (peer == Peer::ipsecmb_job || peer == Peer::ipsecmb_direct) return false;
#endif
    return !extended || peer == Peer::ours || peer == Peer::libsodium;
}

struct OpenSsl {
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new(), *open = EVP_CIPHER_CTX_new();
    OpenSsl() {
        EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, key, nonce);
        EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, key, nonce);
    }
    ~OpenSsl() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    OpenSsl(const OpenSsl &) = delete;
    OpenSsl &operator=(const OpenSsl &) = delete;
};

#if CHACHA20_BENCH_IPSEC_MB
// One manager for the process, as ipsec-mb's users keep one per thread.
IMB_MGR *ipsecmb = nullptr;

// A job that seals or opens (the tag it computes goes to computed): ipsec-mb
// orders the cipher first when sealing, the MAC first when opening.
bool ipsecmb_job(bool opening, const uint8_t *in, uint8_t *out, size_t n, uint8_t computed[16]) {
    IMB_JOB *job = IMB_GET_NEXT_JOB(ipsecmb);
    job->cipher_mode = IMB_CIPHER_CHACHA20_POLY1305;
    job->hash_alg = IMB_AUTH_CHACHA20_POLY1305;
    job->cipher_direction = opening ? IMB_DIR_DECRYPT : IMB_DIR_ENCRYPT;
    job->chain_order = opening ? IMB_ORDER_HASH_CIPHER : IMB_ORDER_CIPHER_HASH;
    job->enc_keys = key;
    job->dec_keys = key;
    job->key_len_in_bytes = 32;
    job->src = in;
    job->dst = out;
    job->cipher_start_src_offset_in_bytes = 0;
    job->msg_len_to_cipher_in_bytes = n;
    job->hash_start_src_offset_in_bytes = 0;
    job->msg_len_to_hash_in_bytes = n;
    job->iv = nonce;
    job->iv_len_in_bytes = 12;
    job->u.CHACHA20_POLY1305.aad = aad;
    job->u.CHACHA20_POLY1305.aad_len_in_bytes = aad_len;
    job->auth_tag_output = computed;
    job->auth_tag_output_len_in_bytes = 16;
    job = IMB_SUBMIT_JOB(ipsecmb);
    if (job == nullptr) job = IMB_FLUSH_JOB(ipsecmb);
    return job != nullptr && job->status == IMB_STATUS_COMPLETED;
}

bool ipsecmb_direct(bool opening, const uint8_t *in, uint8_t *out, size_t n, uint8_t computed[16]) {
    chacha20_poly1305_context_data ctx;
    IMB_CHACHA20_POLY1305_INIT(ipsecmb, key, &ctx, nonce, aad, aad_len);
    if (opening) {
        IMB_CHACHA20_POLY1305_DEC_UPDATE(ipsecmb, key, &ctx, out, in, n);
        IMB_CHACHA20_POLY1305_DEC_FINALIZE(ipsecmb, &ctx, computed, 16);
    } else {
        IMB_CHACHA20_POLY1305_ENC_UPDATE(ipsecmb, key, &ctx, out, in, n);
        IMB_CHACHA20_POLY1305_ENC_FINALIZE(ipsecmb, &ctx, computed, 16);
    }
    return ipsecmb->imb_errno == 0;
}
#else
bool ipsecmb_job(bool, const uint8_t *, uint8_t *, size_t, uint8_t *) { return false; }
bool ipsecmb_direct(bool, const uint8_t *, uint8_t *, size_t, uint8_t *) { return false; }
#endif

// ipsec-mb leaves the comparison of an opened message's tag to its caller.
bool tags_equal(const uint8_t a[16], const uint8_t b[16]) {
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Seals n bytes of in into out (which may be in) and writes the tag.
bool seal(Peer peer, bool extended, OpenSsl &ossl, const uint8_t *in, uint8_t *out, size_t n,
          uint8_t tag[16]) {
    switch (peer) {
    case Peer::ours:
        return module.seal[extended](key, nonce, aad, aad_len, in, out, n, tag) == 0;
    case Peer::openssl: {
        int done = 0;
        return EVP_EncryptInit_ex(ossl.seal, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_EncryptUpdate(ossl.seal, nullptr, &done, aad, int(aad_len)) == 1 &&
               EVP_EncryptUpdate(ossl.seal, out, &done, in, int(n)) == 1 &&
               EVP_EncryptFinal_ex(ossl.seal, out + n, &done) == 1 &&
               EVP_CIPHER_CTX_ctrl(ossl.seal, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    }
    case Peer::ipsecmb_job:
        return ipsecmb_job(false, in, out, n, tag);
    case Peer::ipsecmb_direct:
        return ipsecmb_direct(false, in, out, n, tag);
    case Peer::libsodium:
        return (extended ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_encrypt_detached)(
                   out, tag, nullptr, in, n, aad, aad_len, nullptr, nonce, key) == 0;
    }
    return false;
}

// Opens n bytes of in into out (which may be in): true if the tag is good.
bool open(Peer peer, bool extended, OpenSsl &ossl, const uint8_t *in, uint8_t *out, size_t n,
          const uint8_t tag[16]) {
    uint8_t computed[16];
    switch (peer) {
    case Peer::ours:
        return module.open[extended](key, nonce, aad, aad_len, in, out, n, tag) == 0;
    case Peer::openssl: {
        int done = 0;
        // OpenSSL's tag setter takes a non-const pointer but only reads it.
        std::memcpy(computed, tag, 16);
        return EVP_DecryptInit_ex(ossl.open, nullptr, nullptr, nullptr, nonce) == 1 &&
               EVP_CIPHER_CTX_ctrl(ossl.open, EVP_CTRL_AEAD_SET_TAG, 16, computed) == 1 &&
               EVP_DecryptUpdate(ossl.open, nullptr, &done, aad, int(aad_len)) == 1 &&
               EVP_DecryptUpdate(ossl.open, out, &done, in, int(n)) == 1 &&
               EVP_DecryptFinal_ex(ossl.open, out + n, &done) == 1;
    }
    case Peer::ipsecmb_job:
        return ipsecmb_job(true, in, out, n, computed) && tags_equal(computed, tag);
    case Peer::ipsecmb_direct:
        return ipsecmb_direct(true, in, out, n, computed) && tags_equal(computed, tag);
    case Peer::libsodium:
        return (extended ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached
                         : crypto_aead_chacha20poly1305_ietf_decrypt_detached)(
                   out, nullptr, in, n, tag, aad, aad_len, nonce, key) == 0;
    }
    return false;
}

using Bytes = std::vector<uint8_t>;

Bytes plaintext(size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + 7);
    return p;
}

// Sealing in place seals its own last output again and again. Opening in
// place alternates between two messages that open into each other: the
// ciphertext c of p opens to p, and p is the ciphertext of c, whose tag
// sealing c gives; so every call verifies a good tag, nothing else timed
// (re-sealing or copying in the loop would cost more than a short open).
void bench(benchmark::State &state, Peer peer, bool extended, bool opening, bool in_place,
           size_t size) {
    OpenSsl ossl;
    Bytes buffer = plaintext(size), out(size + 16), tags(32);
    bool ok = true;
    if (opening) {
        Bytes again(size);
        ok = seal(peer, extended, ossl, buffer.data(), buffer.data(), size, tags.data()) &&
             seal(peer, extended, ossl, buffer.data(), again.data(), size, tags.data() + 16);
    }
    if (!ok) state.SkipWithError("seal failed");
    size_t turn = 0;
    for (auto _ : state) {
        uint8_t *to = in_place ? buffer.data() : out.data();
        ok = opening ? open(peer, extended, ossl, buffer.data(), to, size, tags.data() + turn)
                     : seal(peer, extended, ossl, buffer.data(), to, size, tags.data());
        if (!ok) state.SkipWithError("call failed");
        if (in_place) turn ^= 16;
        benchmark::DoNotOptimize(buffer.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// Used both by peers_agree and for registration, so a size added here is compared before it is
// timed.
constexpr size_t sizes[] = {64, 256, 1024, 4096, 16384, 65536, 1 << 20};

// Every peer seals every size to the same bytes as ours, in place and
// between buffers, and ours opens what each sealed; each opens ours.
bool peers_agree() {
    OpenSsl ossl;
    for (size_t size : sizes) {
        for (bool extended : {false, true}) {
            const Bytes p = plaintext(size);
            Bytes ours(size), ours_tag(16);
            if (!seal(Peer::ours, extended, ossl, p.data(), ours.data(), size, ours_tag.data()))
                return false;
            for (Peer peer : all_peers) {
                if (!has_form(peer, extended)) continue;
                const std::string what = std::string(peer_names[int(peer)]) + " at " +
                                         std::to_string(size) + " bytes" +
                                         (extended ? ", XChaCha20-Poly1305" : "");
                Bytes apart(size), tag(16), in_place = p, in_place_tag(16), opened(size);
                if (!seal(peer, extended, ossl, p.data(), apart.data(), size, tag.data()) ||
                    !seal(peer, extended, ossl, in_place.data(), in_place.data(), size,
                          in_place_tag.data()) ||
                    apart != ours || tag != ours_tag || in_place != ours ||
                    in_place_tag != ours_tag) {
                    std::fprintf(stderr, "aead_bench: %s seals other bytes\n", what.c_str());
                    return false;
                }
                if (!open(peer, extended, ossl, ours.data(), opened.data(), size,
                          ours_tag.data()) ||
                    opened != p ||
                    !open(peer, extended, ossl, in_place.data(), in_place.data(), size,
                          ours_tag.data()) ||
                    in_place != p) {
                    std::fprintf(stderr, "aead_bench: %s opens other bytes\n", what.c_str());
                    return false;
                }
                ours_tag[size % 16] ^= 1; // a bad tag is refused
                const bool refused =
                    !open(peer, extended, ossl, ours.data(), opened.data(), size, ours_tag.data());
                ours_tag[size % 16] ^= 1;
                if (!refused) {
                    std::fprintf(stderr, "aead_bench: %s takes a bad tag\n", what.c_str());
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    const std::string path = module_argument(argc, argv, CHACHA20_AEAD_BENCH_MODULE, args);
    if (sodium_init() < 0 || !load(path, module)) return 1;
#if CHACHA20_BENCH_IPSEC_MB
    ipsecmb = alloc_mb_mgr(0);
    if (ipsecmb == nullptr) return 1;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(ipsecmb, &arch);
    const char *arch_names[] = {"none", "no-aesni", "sse", "avx", "avx2", "avx512"};
    benchmark::AddCustomContext("ipsecmb", std::string(imb_get_version_str()) + ", " +
                                               (arch < IMB_ARCH_NUM ? arch_names[arch] : "?"));
#endif
    if (!peers_agree()) return 1;
    benchmark::RegisterBenchmark("calibrate/dependent_adds", dependent_adds);
    for (bool opening : {false, true}) {
        for (bool in_place : {true, false}) {
            for (bool extended : {false, true}) {
                for (Peer peer : all_peers) {
                    if (!has_form(peer, extended)) continue;
                    for (size_t size : sizes) {
                        const std::string name =
                            std::string(opening ? "open/" : "seal/") +
                            (extended ? "xchacha20poly1305/" : "chacha20poly1305/") +
                            peer_names[int(peer)] + (in_place ? "/in_place/" : "/apart/") +
                            std::to_string(size);
                        benchmark::RegisterBenchmark(name.c_str(), bench, peer, extended, opening,
                                                     in_place, size);
                    }
                }
            }
        }
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#if CHACHA20_BENCH_IPSEC_MB
    free_mb_mgr(ipsecmb);
#endif
    return 0;
}
