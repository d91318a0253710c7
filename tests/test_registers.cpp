// No secret outlives a call in a register. Each export is called through an
// assembly trampoline (register_dump.h) that zeroes every other register
// first and saves every general-purpose and vector register right after the
// return; they are then searched, at every byte offset, for the words the
// call computed, worked out without the library's code: key words, the
// keystream and permuted words of every block the call may have produced
// (reference_chacha20.h), the HChaCha20 words the caller did not ask for, the
// XChaCha20 subkey and the secretstream's stream key (secretstream_secrets.h),
// and Poly1305's r, s, powers and accumulator (poly1305_secrets.h); and every
// register an export promises to clear must be zero. On Windows the exports
// are the DLL's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include "aead_support.h"
#include "chacha20_kernels.h"
#include "kernel_support.h"
#include "poly1305_secrets.h"
#include "processor_features.h"
#include "reference_chacha20.h"
#include "register_dump.h"
#include "register_secrets.h"
#include "secretstream_secrets.h"
#include "test_support.h"

namespace {

// The general-purpose registers an export promises to clear
// (call_used_registers.h): those the calling convention lets it change, but
// the one with the result.
#if defined(__aarch64__)
constexpr int cleared_gprs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
#elif defined(__s390x__)
constexpr int cleared_gprs[] = {0, 1, 3, 4, 5};
#elif defined(_WIN32)
constexpr int cleared_gprs[] = {2, 3, 7, 8, 9, 10}; // rcx rdx r8 r9 r10 r11
#else
constexpr int cleared_gprs[] = {2, 3, 4, 5, 7, 8, 9, 10}; // rcx rdx rsi rdi r8 .. r11
#endif

// The registers that an export promises to clear and that are not zero:
// those general-purpose ones, and every vector register whole. The parts of
// vector registers that the convention preserves (Win64's xmm6-15, AArch64's
// d8-d15, s390x's f8-f15) come back as the trampoline left them, zero.
std::vector<std::string> vectors_left_set(const register_dump &dump) {
    std::vector<std::string> set;
    for_each_vector(dump, [&](const std::string &name, const uint8_t *bytes, size_t size) {
        if (std::any_of(bytes, bytes + size, [](uint8_t b) { return b != 0; })) set.push_back(name);
    });
    return set;
}
std::vector<std::string> left_set(const register_dump &dump) {
    std::vector<std::string> set;
    for (const int i : cleared_gprs)
        if (dump.gpr[i] != 0) set.push_back(gpr_name(i));
    for (std::string &name : vectors_left_set(dump)) set.push_back(std::move(name));
    return set;
}

// Whether name is among the registers left set.
bool is_left_set(const register_dump &dump, const std::string &name) {
    const auto set = left_set(dump);
    return std::find(set.begin(), set.end(), name) != set.end();
}

template <typename T> uint64_t as_arg(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    } else {
        return uint64_t(v);
    }
}

// f(args...) through the trampoline; its status, and the registers in dump.
template <typename F, typename... Args> int dumped(register_dump &dump, F f, Args... args) {
    static_assert(sizeof...(Args) <= 8);
    uint64_t list[8] = {as_arg(args)...};
    dump = {};
    return int(
        uint32_t(register_dump_call(reinterpret_cast<void (*)()>(f), list, &dump, vector_bytes())));
}

// After an export: no secret word in any register, and every register it
// promises to clear zero. A failure counts the words found and shows the
// first few.
void expect_clean(const RegisterSecrets &secrets, const register_dump &dump,
                  const std::string &call) {
    const std::vector<std::string> found = secrets.find(dump);
    if (!found.empty()) {
        std::string lines;
        for (size_t i = 0; i < found.size() && i < 8; ++i) lines += "\n  " + found[i];
        ADD_FAILURE() << call << ": " << found.size() << " secret words in registers" << lines;
    }
    std::string set;
    for (const std::string &name : left_set(dump)) set += " " + name;
    EXPECT_EQ(set, "") << call << ": registers not cleared";
}

struct Exports {
    decltype(&chacha20_init) init;
    decltype(&chacha20_encrypt) encrypt;
    decltype(&chacha20_seek) seek;
    decltype(&hchacha20) hchacha;
    decltype(&chacha20_destroy) destroy;
    aead_seal_fn seal[2];
    aead_open_fn open[2];
    decltype(&secretstream_xchacha20poly1305_init_push) init_push;
    decltype(&secretstream_xchacha20poly1305_init_pull) init_pull;
    decltype(&secretstream_xchacha20poly1305_push) push;
    decltype(&secretstream_xchacha20poly1305_pull) pull;
    decltype(&secretstream_xchacha20poly1305_rekey) rekey;
    decltype(&secretstream_xchacha20poly1305_wipe) wipe;
};

#if defined(_WIN32)
template <typename F> F resolve(HMODULE module, const char *name) {
    const auto f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    EXPECT_NE(f, nullptr) << name;
    return f;
}

#define CHACHA20_RESOLVE(module, name) resolve<decltype(&name)>(module, #name)

// The DLLs, loaded by file name from this program's directory and kept for
// the process's life.
Exports exports() {
    const HMODULE cipher = LoadLibraryA("_chacha20.cp38-win_amd64.pyd");
    const HMODULE aead = LoadLibraryA("_chacha20poly1305.cp38-win_amd64.pyd");
    EXPECT_TRUE(cipher != nullptr && aead != nullptr) << "LoadLibrary error " << GetLastError();
    if (cipher == nullptr || aead == nullptr) return {};
    return {resolve<decltype(&chacha20_init)>(cipher, "chacha20_init"),
            resolve<decltype(&chacha20_encrypt)>(cipher, "chacha20_encrypt"),
            resolve<decltype(&chacha20_seek)>(cipher, "chacha20_seek"),
            resolve<decltype(&hchacha20)>(cipher, "hchacha20"),
            resolve<decltype(&chacha20_destroy)>(cipher, "chacha20_destroy"),
            {resolve<aead_seal_fn>(aead, "chacha20poly1305_seal"),
             resolve<aead_seal_fn>(aead, "xchacha20poly1305_seal")},
            {resolve<aead_open_fn>(aead, "chacha20poly1305_open"),
             resolve<aead_open_fn>(aead, "xchacha20poly1305_open")},
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_init_push),
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_init_pull),
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_push),
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_pull),
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_rekey),
            CHACHA20_RESOLVE(aead, secretstream_xchacha20poly1305_wipe)};
}
#else
Exports exports() {
    return {chacha20_init,
            chacha20_encrypt,
            chacha20_seek,
            hchacha20,
            chacha20_destroy,
            {chacha20poly1305_seal, xchacha20poly1305_seal},
            {chacha20poly1305_open, xchacha20poly1305_open},
            secretstream_xchacha20poly1305_init_push,
            secretstream_xchacha20poly1305_init_pull,
            secretstream_xchacha20poly1305_push,
            secretstream_xchacha20poly1305_pull,
            secretstream_xchacha20poly1305_rekey,
            secretstream_xchacha20poly1305_wipe};
}
#endif

// The lengths of issue 23's table, and a few more around the kernels'
// groups.
constexpr size_t encrypt_lengths[] = {1,   27,  64,   128,  200,  256,  448,
                                      512, 600, 1024, 1100, 2048, 4096, 4096 + 64 * 17 + 5};

// A context made through the trampoline too: chacha20_init reads the key.
struct DumpedContext {
    const Exports &lib;
    chacha20_state *state = nullptr;
    DumpedContext(const Exports &l, const Bytes &key, const Bytes &nonce) : lib(l) {
        register_dump dump;
        EXPECT_EQ(
            dumped(dump, lib.init, &state, key.data(), key.size(), nonce.data(), nonce.size()),
            CHACHA20_OK);
        RegisterSecrets secrets;
        secrets.add_key(key);
        expect_clean(secrets, dump, "chacha20_init");
    }
    DumpedContext(const DumpedContext &) = delete;
    DumpedContext &operator=(const DumpedContext &) = delete;
    ~DumpedContext() {
        register_dump dump;
        EXPECT_EQ(dumped(dump, lib.destroy, state), CHACHA20_OK);
        expect_clean(RegisterSecrets(), dump, "chacha20_destroy");
    }
};

// Controls: a seek that then leaves key word 3 in one register, r10 (x9 on
// AArch64, r5 on s390x), or in the top vector register the convention lets
// it change (f7 on s390x).
[[gnu::noinline]] int seek_leaving_key_word_in_gpr(chacha20_state *state, uint32_t high,
                                                   uint32_t low, uint32_t offset) {
    const int status = chacha20_seek(state, high, low, offset);
    // Loaded from the record straight into the register, through no other.
#if defined(__aarch64__)
    __asm__ volatile("ldr w9, %0" : : "m"(state->words[7]) : "x9");
#elif defined(__s390x__)
    __asm__ volatile("llgf %%r5, %0" : : "m"(state->words[7]) : "r5");
#elif defined(__x86_64__)
    __asm__ volatile("movl %0, %%r10d" : : "m"(state->words[7]) : "r10");
#endif
    return status;
}

[[gnu::noinline]] int seek_leaving_key_word_in_vector(chacha20_state *state, uint32_t high,
                                                      uint32_t low, uint32_t offset) {
    const int status = chacha20_seek(state, high, low, offset);
    const uint32_t *word = &state->words[7];
#if defined(__aarch64__)
    __asm__ volatile("ld1r {v31.4s}, [%0]" : : "r"(word) : "v31", "memory");
#elif defined(__s390x__)
    __asm__ volatile("le %%f7, %0" : : "m"(*word) : "f7");
#elif defined(__x86_64__)
    // Assembled as written: the compiler keeps nothing in these registers
    // here, and each is one the calling convention lets a callee change.
    if (vector_bytes() == 64) {
        __asm__ volatile("vpbroadcastd %0, %%zmm31" : : "m"(*word));
    } else if (vector_bytes() == 32) {
        __asm__ volatile("vpbroadcastd %0, %%ymm5" : : "m"(*word));
    } else {
        __asm__ volatile("movd %0, %%xmm5\n pshufd $0, %%xmm5, %%xmm5" : : "m"(*word));
    }
#endif
    return status;
}

TEST(Registers, TheScanFindsAKeyWordLeftInOneRegister) {
    Context ctx(test_key, nonce12);
    RegisterSecrets secrets;
    secrets.add_blocks(test_key, nonce12, 5, 1);
    register_dump dump;
#if defined(__aarch64__)
    const char *gpr = "x9 bytes 0..: key word 3";
    const char *vector = "v31 bytes ";
    const std::string gpr_left = "x9", vector_left = "v31";
#elif defined(__s390x__)
    const char *gpr = "r5 bytes 4..: key word 3";
    const char *vector = "f7 bytes 0..";
    const std::string gpr_left = "r5", vector_left = "f7";
#else
    const char *gpr = "r10 bytes 0..: key word 3";
    const char *vector = vector_bytes() == 64 ? "zmm31 bytes 60..: key word 3" : "mm5 bytes 12..";
    const std::string gpr_left = "r10";
    const std::string vector_left = vector_bytes() == 64   ? "zmm31"
                                    : vector_bytes() == 32 ? "ymm5"
                                                           : "xmm5";
#endif
    // The word is found, and its register is seen left set. (These controls
    // are no exports: their own code, a sanitizer's calls among it, may
    // leave other registers set.)
    ASSERT_EQ(dumped(dump, seek_leaving_key_word_in_gpr, ctx.state, 0, 5, 3), CHACHA20_OK);
    auto found = secrets.find(dump);
    EXPECT_EQ(found, std::vector<std::string>{gpr});
    EXPECT_TRUE(is_left_set(dump, gpr_left));

    ASSERT_EQ(dumped(dump, seek_leaving_key_word_in_vector, ctx.state, 0, 5, 3), CHACHA20_OK);
    EXPECT_TRUE(is_left_set(dump, vector_left));
    found = secrets.find(dump);
    ASSERT_FALSE(found.empty());
    for (const auto &line : found) EXPECT_NE(line.find("key word 3"), std::string::npos) << line;
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string &line) {
        return line.find(vector) != std::string::npos;
    })) << "the top of the vector register was not searched";
}

#if defined(__x86_64__)
// The compiler runtime's record of the processor's features, which
// __builtin_cpu_supports reads (libgcc's cpuinfo, the same layout in every
// GCC since the query is expanded inline): the first 32 features are bits
// of features[0].
extern "C" struct cpu_model_record { unsigned vendor, type, subtype, features[1]; } __cpu_model;

// The record as a processor with AVX-512F but not AVX512BW (Knights Landing,
// Knights Mill) fills it, for as long as it lives: BW's bit cleared, found as
// the one whose clearing the query sees. The compiler takes the record it
// declares for the query and this one for two objects: each store is
// followed by a barrier.
struct Avx512fWithoutBw {
    const unsigned saved;
    static void set(unsigned features) {
        __cpu_model.features[0] = features;
        __asm__ volatile("" : : : "memory");
    }
    Avx512fWithoutBw() : saved((__builtin_cpu_init(), __cpu_model.features[0])) {
        if (!__builtin_cpu_supports("avx512bw")) return;
        unsigned bw = 0;
        for (unsigned bit = 0; bit < 32; ++bit) {
            set(saved & ~(1u << bit));
            if (!__builtin_cpu_supports("avx512bw")) bw |= 1u << bit;
        }
        set(saved & ~bw);
    }
    ~Avx512fWithoutBw() { set(saved); }
    Avx512fWithoutBw(const Avx512fWithoutBw &) = delete;
    Avx512fWithoutBw &operator=(const Avx512fWithoutBw &) = delete;
};

// f(args...) with zmm16-31 all ones first: registers that no AVX or SSE
// clearing reaches.
template <auto f, typename... Args> [[gnu::noinline]] int after_setting_zmm16_31(Args... args) {
    __asm__ volatile(".irp n, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31\n"
                     "vpternlogd $0xff, %zmm\\n, %zmm\\n, %zmm\\n\n .endr\n");
    return f(args...);
}

// Such a processor has zmm16-31 too: the exports clear them where the record
// says AVX-512F, whatever it says of BW. One export of each module, those
// linked into this program: on Windows the DLLs keep records of their own.
TEST(Registers, Avx512fWithoutBwClearsZmm16To31) {
    if (!(processor_features() & feature_avx512f)) GTEST_SKIP() << "no AVX-512F on this processor";
    const Avx512fWithoutBw record;
    ASSERT_TRUE(__builtin_cpu_supports("avx512f"));
    ASSERT_FALSE(__builtin_cpu_supports("avx512bw"));
    Context ctx(test_key, nonce12);
    register_dump dump;
    ASSERT_EQ(
        dumped(
            dump,
            after_setting_zmm16_31<chacha20_seek, chacha20_state *, uint32_t, uint32_t, uint32_t>,
            ctx.state, 0, 5, 3),
        CHACHA20_OK);
    // The wrapper is no export: its general-purpose registers are its own.
    EXPECT_EQ(vectors_left_set(dump), std::vector<std::string>{}) << "chacha20_seek";
    uint8_t msg[64] = {}, tag[16];
    ASSERT_EQ(dumped(dump,
                     after_setting_zmm16_31<chacha20poly1305_seal, const uint8_t *, const uint8_t *,
                                            const uint8_t *, size_t, const uint8_t *, uint8_t *,
                                            size_t, uint8_t *>,
                     test_key.data(), nonce12.data(), nullptr, 0, msg, msg, sizeof msg, tag),
              CHACHA20_OK);
    EXPECT_EQ(vectors_left_set(dump), std::vector<std::string>{}) << "chacha20poly1305_seal";
}
#endif

TEST(Registers, CipherExportsLeaveNoSecret) {
    const Exports lib = exports();
    std::mt19937_64 rng(23);
    for (const size_t len : encrypt_lengths) {
        for (const bool seek_first : {false, true}) {
            const std::string call = "chacha20_encrypt of " + std::to_string(len) + " bytes" +
                                     (seek_first ? " after a seek to block 7 offset 9" : "");
            DumpedContext ctx(lib, test_key, nonce12);
            register_dump dump;
            uint64_t first = 0;
            if (seek_first) {
                ASSERT_EQ(dumped(dump, lib.seek, ctx.state, 0, 7, 9), CHACHA20_OK);
                RegisterSecrets secrets;
                secrets.add_blocks(test_key, nonce12, 7, 1);
                expect_clean(secrets, dump, "chacha20_seek");
                first = 7;
            }
            const Bytes in = random_bytes(rng, len);
            Bytes out(len);
            ASSERT_EQ(dumped(dump, lib.encrypt, ctx.state, in.data(), out.data(), len),
                      CHACHA20_OK);
            RegisterSecrets secrets;
            secrets.add_blocks(test_key, nonce12, first, (len + 9) / 64 + 2);
            expect_clean(secrets, dump, call);
            EXPECT_EQ(
                out[len - 1] ^ in[len - 1],
                reference::keystream(test_key, nonce12, first, seek_first ? 9 : 0, len).back());
        }
    }
    for (int round = 0; round < 4; ++round) {
        const Bytes key = random_bytes(rng, 32), input = random_bytes(rng, 16);
        Bytes subkey(32);
        register_dump dump;
        ASSERT_EQ(dumped(dump, lib.hchacha, key.data(), input.data(), subkey.data()), CHACHA20_OK);
        RegisterSecrets secrets;
        EXPECT_EQ(secrets.add_hchacha20(key, input, false), subkey);
        expect_clean(secrets, dump, "hchacha20");
    }
}

// Every batch kernel this build and processor have, forced, through
// chacha20_encrypt_with, which clears as the export does: the kernels the
// dispatcher picks on other processors leave nothing either.
TEST(Registers, EveryKernelLeavesNoSecret) {
    std::mt19937_64 rng(24);
    for (const chacha20_kernel kernel : kernels_to_test()) {
        for (const size_t len : encrypt_lengths) {
            Context ctx(test_key, nonce8);
            const Bytes in = random_bytes(rng, len);
            Bytes out(len);
            register_dump dump;
            ASSERT_EQ(
                dumped(dump, chacha20_encrypt_with, ctx.state, in.data(), out.data(), len, kernel),
                CHACHA20_OK);
            RegisterSecrets secrets;
            secrets.add_blocks(test_key, nonce8, 0, len / 64 + 2);
            expect_clean(secrets, dump,
                         std::string(chacha20_kernel_name(kernel)) + ", " + std::to_string(len) +
                             " bytes");
        }
    }
}

enum class Call { seal, open_good, open_bad };

TEST(Registers, AeadExportsLeaveNoSecret) {
    const Exports lib = exports();
    std::mt19937_64 rng(25);
    struct Case {
        size_t len;
        Call call;
    } const cases[] = {{64, Call::seal},        {1024, Call::seal},     {4625, Call::seal},
                       {1024, Call::open_good}, {1024, Call::open_bad}, {64, Call::open_good}};
    for (const int form : {0, 1}) {
        for (const Case &c : cases) {
            const std::string call =
                std::string(form ? "xchacha20poly1305_" : "chacha20poly1305_") +
                (c.call == Call::seal ? "seal" : "open") + " of " + std::to_string(c.len) +
                " bytes" + (c.call == Call::open_bad ? ", bad tag" : "");
            const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, form ? 24 : 12);
            const Bytes aad = random_bytes(rng, 13), pt = random_bytes(rng, c.len);
            Bytes ct(c.len), tag(16), out(c.len);
            ASSERT_EQ(lib.seal[form](key.data(), nonce.data(), aad.data(), aad.size(), pt.data(),
                                     ct.data(), c.len, tag.data()),
                      CHACHA20_OK);
            const Bytes sealed_tag = tag;
            if (c.call == Call::open_bad) tag[3] ^= 1;
            register_dump dump;
            const int status =
                c.call == Call::seal
                    ? dumped(dump, lib.seal[form], key.data(), nonce.data(), aad.data(), aad.size(),
                             pt.data(), out.data(), c.len, tag.data())
                    : dumped(dump, lib.open[form], key.data(), nonce.data(), aad.data(), aad.size(),
                             ct.data(), out.data(), c.len, tag.data());
            ASSERT_EQ(status,
                      c.call == Call::open_bad ? int(CHACHA20_E_AUTHENTICATION) : int(CHACHA20_OK));

            RegisterSecrets secrets;
            Bytes cipher_key = key, cipher_nonce = nonce;
            if (form) {
                cipher_key =
                    secrets.add_hchacha20(key, Bytes(nonce.begin(), nonce.begin() + 16), true);
                cipher_nonce.assign(4, 0);
                cipher_nonce.insert(cipher_nonce.end(), nonce.begin() + 16, nonce.end());
            }
            secrets.add_blocks(cipher_key, cipher_nonce, 0, c.len / 64 + 3);
            const Bytes otk = reference::keystream(cipher_key, cipher_nonce, 0, 0, 32);
            // The tag is the call's output when sealing, its input when
            // opening: only the bad tag's expected value is a secret.
            const Bytes good_tag = poly1305_secrets::add_poly1305(secrets, otk, aad, ct);
            EXPECT_EQ(good_tag, sealed_tag) << "the rendering of Poly1305";
            if (c.call == Call::open_bad) secrets.add("expected tag", good_tag);
            expect_clean(secrets, dump, call);
        }
    }
}

// The secretstream: init, push and pull of one message after it (a pull
// refused too: MAC byte 3 flipped, so the MAC pull expects is a secret),
// rekey and wipe of a fresh state. Its stream key k and, after a rekey, its
// inonce are secrets; the header, and so the first inonce, are not.
TEST(Registers, SecretstreamExportsLeaveNoSecret) {
    namespace ss = secretstream_secrets;
    const Exports lib = exports();
    std::mt19937_64 rng(26);
    const Bytes key = random_bytes(rng, 32), header = random_bytes(rng, 24);
    const Bytes nonce = ss::first_nonce(header);
    RegisterSecrets start;
    const Bytes k = ss::add_stream_key(start, key, header);
    register_dump dump;
    secretstream_state state;
    ASSERT_EQ(dumped(dump, lib.init_pull, &state, key.data(), header.data()), CHACHA20_OK);
    expect_clean(start, dump, "secretstream_xchacha20poly1305_init_pull");
    ASSERT_EQ(dumped(dump, lib.init_push, &state, key.data(), header.data()), CHACHA20_OK);
    expect_clean(start, dump, "secretstream_xchacha20poly1305_init_push");
    EXPECT_EQ(Bytes(state.opaque, state.opaque + 32), k) << "the rendering of the stream key";

    RegisterSecrets rekeying;
    const Bytes rekeyed = ss::add_rekey(rekeying, k, nonce, "");
    ASSERT_EQ(dumped(dump, lib.rekey, &state), CHACHA20_OK);
    expect_clean(rekeying, dump, "secretstream_xchacha20poly1305_rekey");
    // The record: k, the counter, then the inonce.
    EXPECT_EQ(to_hex(Bytes(state.opaque, state.opaque + 32)) +
                  to_hex(Bytes(state.opaque + 36, state.opaque + 44)),
              to_hex(rekeyed))
        << "the rendering of a rekey";
    ASSERT_EQ(dumped(dump, lib.wipe, &state), CHACHA20_OK);
    expect_clean(rekeying, dump, "secretstream_xchacha20poly1305_wipe");

    for (const size_t len : {0, 1, 64, 1000, 4096 + 17}) {
        for (const size_t ad_len : {0, 13}) {
            for (const uint8_t tag :
                 {uint8_t(SECRETSTREAM_TAG_MESSAGE), uint8_t(SECRETSTREAM_TAG_REKEY)}) {
                const Bytes pt = random_bytes(rng, len), ad = random_bytes(rng, ad_len);
                RegisterSecrets secrets;
                (void)ss::add_stream_key(secrets, key, header);
                const Bytes expected = ss::add_message(secrets, k, nonce, pt, ad, tag);
                for (const Call call : {Call::seal, Call::open_good, Call::open_bad}) {
                    const std::string name =
                        std::string("secretstream_xchacha20poly1305_") +
                        (call == Call::seal ? "push" : "pull") + " of " + std::to_string(len) +
                        " bytes, ad " + std::to_string(ad_len) + ", tag " + std::to_string(tag) +
                        (call == Call::open_bad ? ", bad MAC" : "");
                    ASSERT_EQ(lib.init_push(&state, key.data(), header.data()), CHACHA20_OK);
                    Bytes pushed(len + SECRETSTREAM_ABYTES), out(len);
                    uint8_t got = 0xee;
                    int status;
                    if (call == Call::seal) {
                        status = dumped(dump, lib.push, &state, pushed.data(), pt.data(), len,
                                        ad.data(), ad_len, tag);
                        EXPECT_EQ(to_hex(pushed), to_hex(expected)) << name;
                    } else {
                        pushed = expected;
                        if (call == Call::open_bad) pushed[1 + len + 3] ^= 1;
                        status = dumped(dump, lib.pull, &state, out.data(), &got, pushed.data(),
                                        pushed.size(), ad.data(), ad_len);
                    }
                    ASSERT_EQ(status, call == Call::open_bad ? int(CHACHA20_E_AUTHENTICATION)
                                                             : int(CHACHA20_OK))
                        << name;
                    if (call == Call::open_good) {
                        EXPECT_TRUE(out == pt && got == tag) << name;
                    }
                    RegisterSecrets found_in = secrets;
                    // The expected MAC's first word, the one the flip changed: its
                    // others are the caller's own bytes.
                    if (call == Call::open_bad)
                        found_in.add("expected MAC",
                                     Bytes(expected.end() - 16, expected.end() - 12));
                    expect_clean(found_in, dump, name);
                }
            }
        }
    }
    ASSERT_EQ(lib.wipe(&state), CHACHA20_OK);
}

} // namespace
