// A Windows host of the AEAD module: loads _chacha20poly1305.cp38-win_amd64.pyd
// by file name, binds its functions with GetProcAddress, and runs the
// vectors, a forged tag, the argument tests and libsodium's secretstream
// through the DLL, every call through the Win64 register check. It links nothing of the library.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "aead_vectors.inc"
#include "chacha20poly1305.h"
#include "hex.h"
#include "secretstream_vector.h"
#include "win64_checked_call.h"

namespace {

// Drives the DLL through its exported C interface. Before each test the fixture loads the module
// and binds the four seal and open functions into two-entry arrays, so that a loop over `form`
// runs the same checks on both nonce variants. The tests pass those pointers to `call`, which
// hands them to `win64_call_checked` and turns any changed callee-saved register into a test
// failure besides returning the status. The secretstream functions are resolved inside their own
// test.
constexpr char module_name[] = "_chacha20poly1305.cp38-win_amd64.pyd";
// The export table, in ordinal order starting at 1.
constexpr const char *export_names[] = {"chacha20poly1305_open",
                                        "chacha20poly1305_seal",
                                        "xchacha20poly1305_open",
                                        "xchacha20poly1305_seal",
                                        "secretstream_xchacha20poly1305_init_pull",
                                        "secretstream_xchacha20poly1305_init_push",
                                        "secretstream_xchacha20poly1305_pull",
                                        "secretstream_xchacha20poly1305_push",
                                        "secretstream_xchacha20poly1305_rekey",
                                        "secretstream_xchacha20poly1305_wipe"};
constexpr int export_count = int(std::size(export_names));

using seal_fn = decltype(&chacha20poly1305_seal);
using open_fn = decltype(&chacha20poly1305_open);

template <typename F> F resolve(HMODULE module, const char *name) {
    // GetProcAddress yields null for an unknown name and the casts keep it null, so a caller can
    // test the result. The step through `void (*)()` keeps GCC's function-type cast warning quiet.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class AeadModule : public ::testing::Test {
  protected:
    HMODULE handle = nullptr;
    // Index 0 is the ChaCha20-Poly1305 pair and index 1 the XChaCha20-Poly1305 pair. Both share
    // one pointer type, taken with `decltype`, which never evaluates its operand and so needs no
    // symbol at link time.
    seal_fn seal[2] = {};
    open_fn open[2] = {};

    void SetUp() override {
        handle = LoadLibraryA(module_name);
        // A failure here skips the test body, but gtest still runs TearDown, hence the null check
        // there.
        ASSERT_NE(handle, nullptr) << "LoadLibrary error " << GetLastError();
        seal[0] = resolve<seal_fn>(handle, "chacha20poly1305_seal");
        open[0] = resolve<open_fn>(handle, "chacha20poly1305_open");
        seal[1] = resolve<seal_fn>(handle, "xchacha20poly1305_seal");
        open[1] = resolve<open_fn>(handle, "xchacha20poly1305_open");
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(seal[i] && open[i]);
    }
    void TearDown() override {
        if (handle != nullptr) FreeLibrary(handle);
    }

    // f(args...) through the register check, which must find nothing changed.
    template <typename F, typename... Args> int call(F f, Args... args) {
        std::string changed;
        // A new seed for each call changes the register patterns, so values left from the previous
        // call cannot pass for preserved ones. `win64_call` has eight argument slots, and seal and
        // open use all of them.
        const uint64_t result = win64_call_checked(changed, ++calls, f, args...);
        EXPECT_EQ(changed, "") << "callee-saved registers changed";
        // The callee's int fills only the low half of rax and the convention leaves the upper half
        // undefined, so the result is cut to 32 bits.
        return int(result);
    }

  private:
    uint64_t calls = 0;
};

TEST_F(AeadModule, FunctionsByNameAndByOrdinalAndNothingElse) {
    for (int ordinal = 1; ordinal <= export_count; ++ordinal) {
        // Ordinals start at 1 and the array at 0: ordinal 1 is `export_names[0]`. The null check
        // matters because two failed lookups would compare equal below.
        const FARPROC by_name = GetProcAddress(handle, export_names[ordinal - 1]);
        EXPECT_NE(by_name, nullptr) << export_names[ordinal - 1];
        EXPECT_EQ(by_name, GetProcAddress(handle, MAKEINTRESOURCEA(ordinal)));
    }
    // With ten names this asks for ordinal 11, just past the end of the table.
    EXPECT_EQ(GetProcAddress(handle, MAKEINTRESOURCEA(export_count + 1)), nullptr);
    for (const char *internal : {"DllMain", "PyInit__chacha20", "chacha20_init", "hchacha20",
                                 "poly1305_mac", "aead_seal_at", "secretstream_set_counter"})
        EXPECT_EQ(GetProcAddress(handle, internal), nullptr) << internal;
}

TEST_F(AeadModule, VectorsSealOpenAndAForgedTag) {
    const struct {
        const AeadVector *vectors;
        size_t count;
    } tables[] = {{aead_ietf_vectors, std::size(aead_ietf_vectors)},
                  {aead_xchacha_vectors, std::size(aead_xchacha_vectors)}};
    for (int form = 0; form < 2; ++form) {
        for (size_t i = 0; i < tables[form].count; ++i) {
            const AeadVector &v = tables[form].vectors[i];
            const Bytes key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad);
            const Bytes msg = from_hex(v.plaintext);
            const size_t len = msg.size();
            // Ciphertext and tag share one buffer, the tag at offset `len`, so the whole buffer
            // compares with `v.sealed`. An empty message leaves only the 16 tag bytes.
            Bytes sealed(len + 16);
            ASSERT_EQ(call(seal[form], key.data(), nonce.data(), aad.data(), aad.size(), msg.data(),
                           sealed.data(), len, sealed.data() + len),
                      CHACHA20_OK);
            EXPECT_EQ(to_hex(sealed), v.sealed) << v.name;
            Bytes out(len);
            ASSERT_EQ(call(open[form], key.data(), nonce.data(), aad.data(), aad.size(),
                           sealed.data(), out.data(), len, sealed.data() + len),
                      CHACHA20_OK);
            EXPECT_EQ(out, msg) << v.name;
            // Flips the top bit of the last tag byte; the ciphertext stays as it was.
            sealed[len + 15] ^= 0x80;
            EXPECT_EQ(call(open[form], key.data(), nonce.data(), aad.data(), aad.size(),
                           sealed.data(), out.data(), len, sealed.data() + len),
                      CHACHA20_E_AUTHENTICATION)
                << v.name;
            // `out` still held the message from the successful open, so zeros here show that the
            // refused open overwrote it.
            EXPECT_EQ(out, Bytes(len, 0)) << v.name;
        }
    }
}

TEST_F(AeadModule, ArgumentTests) {
    uint8_t key[32] = {}, nonce[24] = {}, buffer[16] = {}, tag[16] = {};
    for (int form = 0; form < 2; ++form) {
        EXPECT_EQ(
            call(seal[form], key, nullptr, nullptr, size_t(0), buffer, buffer, size_t(16), tag),
            CHACHA20_E_NULL_ARG);
        // A null aad is refused only because its length is 1; the calls below pass null with
        // length 0 and get past this check.
        EXPECT_EQ(call(open[form], key, nonce, nullptr, size_t(1), buffer, buffer, size_t(16), tag),
                  CHACHA20_E_NULL_ARG);
        // The buffer has just 16 bytes, so this call relies on the length being refused before any
        // data is touched.
        EXPECT_EQ(call(seal[form], key, nonce, nullptr, size_t(0), buffer, buffer,
                       size_t(CHACHA20POLY1305_MAX_LEN + 1), tag),
                  CHACHA20_E_EXHAUSTED);
        // Null data pointers are accepted with length 0: the call gets as far as comparing the
        // tag, which does not match.
        EXPECT_EQ(
            call(open[form], key, nonce, nullptr, size_t(0), nullptr, nullptr, size_t(0), tag),
            CHACHA20_E_AUTHENTICATION);
    }
}

// libsodium's stream pushed again and pulled through the DLL, then a
// message with a flipped bit refused.
TEST_F(AeadModule, Secretstream) {
    using init_fn = decltype(&secretstream_xchacha20poly1305_init_push);
    const auto init_push = resolve<init_fn>(handle, "secretstream_xchacha20poly1305_init_push");
    const auto init_pull = resolve<init_fn>(handle, "secretstream_xchacha20poly1305_init_pull");
    const auto push = resolve<decltype(&secretstream_xchacha20poly1305_push)>(
        handle, "secretstream_xchacha20poly1305_push");
    const auto pull = resolve<decltype(&secretstream_xchacha20poly1305_pull)>(
        handle, "secretstream_xchacha20poly1305_pull");
    const Bytes key = from_hex(secretstream_vector_key);
    const Bytes header = from_hex(secretstream_vector_header);
    secretstream_state pushing, pulling;
    // Both states start from the same key and header and must then advance in step, one push and
    // one accepted pull per message, in table order.
    ASSERT_EQ(call(init_push, &pushing, key.data(), header.data()), CHACHA20_OK);
    ASSERT_EQ(call(init_pull, &pulling, key.data(), header.data()), CHACHA20_OK);
    for (const SecretstreamMessage &m : secretstream_vector) {
        const Bytes msg = from_hex(m.plaintext), ad = from_hex(m.ad);
        // The extra byte gives `back` storage even for an empty message; it is dropped before the
        // comparison below.
        Bytes out(msg.size() + SECRETSTREAM_ABYTES), back(msg.size() + 1);
        ASSERT_EQ(
            call(push, &pushing, out.data(), msg.data(), msg.size(), ad.data(), ad.size(), m.tag),
            CHACHA20_OK);
        EXPECT_EQ(to_hex(out), m.pushed);
        // If a pull succeeded without storing a tag, 0xee would remain and be compared with
        // `m.tag`.
        uint8_t tag = 0xee;
        out.back() ^= 1;
        EXPECT_EQ(
            call(pull, &pulling, back.data(), &tag, out.data(), out.size(), ad.data(), ad.size()),
            CHACHA20_E_AUTHENTICATION);
        // With the bit restored, the same state must accept the message. This shows that the
        // refused pull did not advance the stream.
        out.back() ^= 1;
        ASSERT_EQ(
            call(pull, &pulling, back.data(), &tag, out.data(), out.size(), ad.data(), ad.size()),
            CHACHA20_OK);
        EXPECT_EQ(Bytes(back.begin(), back.end() - 1), msg);
        EXPECT_EQ(tag, m.tag);
    }
}

} // namespace
