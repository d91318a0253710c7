// Throughput of chacha20_encrypt, called through the exports of the built
// module, beside OpenSSL's EVP_chacha20, libsodium, the scalar-only module and
// a plain one-block-at-a-time reference, all in one process run; also the
// per-message cost of init + encrypt + destroy, of seek and of hchacha20.
//
//   chacha20_bench --module=PATH [--scalar-module=PATH] [benchmark flags]
//
// scripts/bench.sh builds both modules, runs this with repetitions and turns
// the JSON into the README's table and plot.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock_calibration.h"
#include "forced_kernels.h"
#include "plain_chacha20.h"

namespace {

struct chacha20_state;

// The module's six exports, bound by name as a host binds them.
struct Module {
    std::string path;
    int (*init)(chacha20_state **, const uint8_t *, size_t, const uint8_t *, size_t) = nullptr;
    int (*destroy)(chacha20_state *) = nullptr;
    int (*encrypt)(chacha20_state *, const uint8_t *, uint8_t *, size_t) = nullptr;
    int (*seek)(chacha20_state *, uint32_t, uint32_t, uint32_t) = nullptr;
    int (*hchacha20)(const uint8_t *, const uint8_t *, uint8_t *) = nullptr;
};

template <class F> bool bind(void *handle, const char *name, F &fn) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr) std::fprintf(stderr, "chacha20_bench: no export %s\n", name);
    return fn != nullptr;
}

bool load(Module &m) {
    void *handle = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "chacha20_bench: %s\n", dlerror());
        return false;
    }
    return bind(handle, "chacha20_init", m.init) && bind(handle, "chacha20_destroy", m.destroy) &&
           bind(handle, "chacha20_encrypt", m.encrypt) && bind(handle, "chacha20_seek", m.seek) &&
           bind(handle, "hchacha20", m.hchacha20);
}

const uint8_t key[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const uint8_t nonce_bytes[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};

// Counters restart long before a 12-byte nonce's counter would run out.
constexpr uint64_t restart_blocks = uint64_t(1) << 30;

struct Case {
    size_t nonce_len; // 12: RFC 8439; 8: the 64-bit-nonce form
    bool in_place;
    size_t size;
};

// Input and output of one message; the same buffer when in place.
struct Buffers {
    std::vector<uint8_t> a, b;
    const uint8_t *in;
    uint8_t *out;
    explicit Buffers(const Case &c) : a(c.size, 0x5a), b(c.in_place ? 0 : c.size) {
        in = a.data();
        out = c.in_place ? a.data() : b.data();
    }
};

// OpenSSL's 16-byte IV: the block counter, little-endian, then the nonce;
// its counter carries into the next word as the 64-bit-nonce form needs.
void openssl_iv(size_t nonce_len, uint8_t iv[16]) {
    std::memset(iv, 0, 16);
    std::memcpy(iv + 16 - nonce_len, nonce_bytes, nonce_len);
}

void finish(benchmark::State &st, const Case &c) {
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.size));
}

void module_kept(benchmark::State &st, const Module *m, Case c) {
    Buffers buf(c);
    chacha20_state *s = nullptr;
    m->init(&s, key, 32, nonce_bytes, c.nonce_len);
    uint64_t blocks = 0;
    for (auto _ : st) {
        m->encrypt(s, buf.in, buf.out, c.size);
        benchmark::ClobberMemory();
        if ((blocks += c.size / 64) > restart_blocks) m->seek(s, 0, 0, 0), blocks = 0;
    }
    m->destroy(s);
    finish(st, c);
}

void module_per_message(benchmark::State &st, const Module *m, Case c) {
    Buffers buf(c);
    for (auto _ : st) {
        chacha20_state *s = nullptr;
        m->init(&s, key, 32, nonce_bytes, c.nonce_len);
        m->encrypt(s, buf.in, buf.out, c.size);
        m->destroy(s);
        benchmark::ClobberMemory();
    }
    finish(st, c);
}

void openssl(benchmark::State &st, bool reinit, Case c) {
    Buffers buf(c);
    uint8_t iv[16];
    openssl_iv(c.nonce_len, iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    int n = 0;
    for (auto _ : st) {
        if (reinit) EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
        EVP_EncryptUpdate(ctx, buf.out, &n, buf.in, int(c.size));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    finish(st, c);
}

// libsodium keeps no context: the initial counter moves on per message.
void libsodium(benchmark::State &st, Case c) {
    Buffers buf(c);
    uint64_t counter = 0;
    for (auto _ : st) {
        if (c.nonce_len == 12) {
            crypto_stream_chacha20_ietf_xor_ic(buf.out, buf.in, c.size, nonce_bytes,
                                               uint32_t(counter), key);
        } else {
            crypto_stream_chacha20_xor_ic(buf.out, buf.in, c.size, nonce_bytes, counter, key);
        }
        benchmark::ClobberMemory();
        if ((counter += c.size / 64) > restart_blocks) counter = 0;
    }
    finish(st, c);
}

void plain(benchmark::State &st, Case c) {
    Buffers buf(c);
    uint64_t counter = 0;
    for (auto _ : st) {
        plain_chacha20_xor(key, nonce_bytes, c.nonce_len, counter, buf.in, buf.out, c.size);
        benchmark::ClobberMemory();
        if ((counter += c.size / 64) > restart_blocks) counter = 0;
    }
    finish(st, c);
}

// The fixed cost of a call: 0 bytes, 1 byte (63 calls in 64 use buffered
// keystream, the 64th computes a block) and 64 bytes, on a kept context.
void module_call(benchmark::State &st, const Module *m, size_t len) {
    uint8_t in[64] = {0}, out[64];
    chacha20_state *s = nullptr;
    m->init(&s, key, 32, nonce_bytes, 12);
    uint64_t bytes = 0;
    for (auto _ : st) {
        m->encrypt(s, in, out, len);
        benchmark::ClobberMemory();
        if ((bytes += len) > restart_blocks) m->seek(s, 0, 0, 0), bytes = 0;
    }
    m->destroy(s);
}

// What a message pays beyond the keystream: chacha20_init (calloc, words)
// and chacha20_destroy (wipe, free), and of that the allocation alone.
void module_init_destroy(benchmark::State &st, const Module *m) {
    for (auto _ : st) {
        chacha20_state *s = nullptr;
        m->init(&s, key, 32, nonce_bytes, 12);
        m->destroy(s);
        benchmark::ClobberMemory();
    }
}

void calloc_free(benchmark::State &st) {
    for (auto _ : st) {
        void *p = std::calloc(1, 144); // the size of the context record on x86-64
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

void openssl_call(benchmark::State &st, size_t len) {
    uint8_t in[64] = {0}, out[64], iv[16];
    openssl_iv(12, iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    int n = 0;
    for (auto _ : st) {
        EVP_EncryptUpdate(ctx, out, &n, in, int(len));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
}

void module_seek(benchmark::State &st, const Module *m, size_t nonce_len) {
    chacha20_state *s = nullptr;
    m->init(&s, key, 32, nonce_bytes, nonce_len);
    uint32_t block = 0;
    for (auto _ : st) {
        m->seek(s, 0, block++ & 0xffff, 7);
        benchmark::ClobberMemory();
    }
    m->destroy(s);
}

void module_hchacha20(benchmark::State &st, const Module *m) {
    uint8_t input[16] = {0}, subkey[32];
    for (auto _ : st) {
        m->hchacha20(key, input, subkey);
        input[0] = subkey[0]; // a dependency from call to call
    }
}

void libsodium_hchacha20(benchmark::State &st) {
    uint8_t input[16] = {0}, subkey[32];
    for (auto _ : st) {
        crypto_core_hchacha20(subkey, input, key, nullptr);
        input[0] = subkey[0];
    }
}

// Every peer must produce the same bytes before any of them is timed.
bool peers_agree(const Module &m, const Module *scalar) {
    for (size_t nonce_len : {size_t(12), size_t(8)}) {
        const size_t len = 4096 + 37;
        std::vector<uint8_t> in(len), want(len), got(len);
        for (size_t i = 0; i < len; ++i) in[i] = uint8_t(i * 7);
        uint8_t iv[16];
        openssl_iv(nonce_len, iv);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
        EVP_EncryptUpdate(ctx, want.data(), &n, in.data(), int(len));
        EVP_CIPHER_CTX_free(ctx);

        auto check = [&](const char *who) {
            if (got == want) return true;
            std::fprintf(stderr, "chacha20_bench: %s disagrees with OpenSSL (%zu-byte nonce)\n",
                         who, nonce_len);
            return false;
        };
        for (const Module *mod : {&m, scalar}) {
            if (mod == nullptr) continue;
            chacha20_state *s = nullptr;
            mod->init(&s, key, 32, nonce_bytes, nonce_len);
            mod->encrypt(s, in.data(), got.data(), len);
            mod->destroy(s);
            if (!check(mod->path.c_str())) return false;
        }
        if (nonce_len == 12) {
            crypto_stream_chacha20_ietf_xor_ic(got.data(), in.data(), len, nonce_bytes, 0, key);
        } else {
            crypto_stream_chacha20_xor_ic(got.data(), in.data(), len, nonce_bytes, 0, key);
        }
        if (!check("libsodium")) return false;
        plain_chacha20_xor(key, nonce_bytes, nonce_len, 0, in.data(), got.data(), len);
        if (!check("the plain reference")) return false;
    }
    return true;
}

std::string name(const char *what, const Case &c) {
    return std::string("encrypt/") + what + "/nonce" + std::to_string(c.nonce_len) +
           (c.in_place ? "/inplace/" : "/separate/") + std::to_string(c.size);
}

} // namespace

int main(int argc, char **argv) {
    Module module, scalar;
    // --openssl-only-as=NAME: OpenSSL with a kept context alone, under that
    // name, for a run with some of its paths masked by OPENSSL_ia32cap.
    std::string openssl_name = "openssl_kept";
    bool only_openssl = false;
#ifdef CHACHA20_BENCH_MODULE
    module.path = CHACHA20_BENCH_MODULE;
#endif
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--module=", 0) == 0) {
            module.path = arg.substr(9);
        } else if (arg.rfind("--openssl-only-as=", 0) == 0) {
            openssl_name = arg.substr(18), only_openssl = true;
        } else if (arg.rfind("--scalar-module=", 0) == 0) {
            scalar.path = arg.substr(16);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (sodium_init() < 0 || !load(module) || (!scalar.path.empty() && !load(scalar))) return 1;
    const Module *scalar_module = scalar.path.empty() ? nullptr : &scalar;
    if (!peers_agree(module, scalar_module)) return 1;

    benchmark::RegisterBenchmark("calibrate/dependent_adds", dependent_adds);
    benchmark::RegisterBenchmark("call/module/init_destroy", module_init_destroy, &module);
    benchmark::RegisterBenchmark("call/calloc_free", calloc_free);
    for (size_t len : {size_t(0), size_t(1), size_t(64)}) {
        benchmark::RegisterBenchmark(("call/module/" + std::to_string(len)).c_str(), module_call,
                                     &module, len);
        benchmark::RegisterBenchmark(("call/openssl_kept/" + std::to_string(len)).c_str(),
                                     openssl_call, len);
    }
    // Every size for the module, OpenSSL and libsodium; the main ones for the
    // other peers.
    const std::vector<size_t> sizes = {64,  128, 192,  256,  320,  384,   448,
                                       512, 768, 1024, 2048, 4096, 16384, size_t(1) << 20};
    const std::vector<size_t> main_sizes = {64, 256, 512, 1024, 4096, 16384, size_t(1) << 20};
    if (!register_forced_kernels(sizes)) return 1;
    for (size_t size : sizes) {
        for (size_t nonce_len : {size_t(12), size_t(8)}) {
            for (bool in_place : {false, true}) {
                const Case c{nonce_len, in_place, size};
                benchmark::RegisterBenchmark(name(openssl_name.c_str(), c).c_str(), openssl, false,
                                             c);
                if (only_openssl) continue;
                benchmark::RegisterBenchmark(name("module", c).c_str(), module_kept, &module, c);
                benchmark::RegisterBenchmark(name("libsodium", c).c_str(), libsodium, c);
                if (std::find(main_sizes.begin(), main_sizes.end(), size) == main_sizes.end())
                    continue;
                if (scalar_module != nullptr) {
                    benchmark::RegisterBenchmark(name("module_scalar", c).c_str(), module_kept,
                                                 scalar_module, c);
                }
                benchmark::RegisterBenchmark(name("openssl_reinit", c).c_str(), openssl, true, c);
                benchmark::RegisterBenchmark(name("plain_reference", c).c_str(), plain, c);
                benchmark::RegisterBenchmark(name("module_per_message", c).c_str(),
                                             module_per_message, &module, c);
            }
        }
    }
    for (size_t nonce_len : {size_t(12), size_t(8)}) {
        benchmark::RegisterBenchmark(("seek/module/nonce" + std::to_string(nonce_len)).c_str(),
                                     module_seek, &module, nonce_len);
    }
    benchmark::RegisterBenchmark("hchacha20/module", module_hchacha20, &module);
    benchmark::RegisterBenchmark("hchacha20/libsodium", libsodium_hchacha20);

    int rest_argc = int(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
