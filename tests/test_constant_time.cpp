// Secret-independent control flow and memory addresses. Key and data bytes
// are marked undefined with memcheck's client requests: memcheck then
// reports every conditional jump, move or address that depends on them, so
// under valgrind (preset memcheck, --error-exitcode) any such dependence in
// the library fails this program. Only key and data are marked: the counter,
// position and lengths are public, and the library may branch on them.
// Outputs are marked defined again before they are compared; the reference
// is a separate context fed one byte per call, which takes the plainest path.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "chacha20_kernels.h"
#include "kernel_support.h"
#include "test_support.h"
#include "vectors.inc"

namespace {

void mark_secret(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void mark_public(const void *p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

// A context whose key words are secret.
struct SecretContext : Context {
    SecretContext(const Bytes &key, const Bytes &nonce) {
        Bytes secret_key = key;
        mark_secret(secret_key.data(), secret_key.size());
        const int status = chacha20_init(&state, secret_key.data(), 32, nonce.data(), nonce.size());
        EXPECT_EQ(status, CHACHA20_OK);
    }
};

// Keystream applied one byte per call from block `block`, byte `offset`.
Bytes reference(const Bytes &key, const Bytes &nonce, uint64_t block, uint32_t offset,
                const Bytes &msg) {
    Context ctx(key, nonce);
    EXPECT_EQ(chacha20_seek(ctx, uint32_t(block >> 32), uint32_t(block), offset), CHACHA20_OK);
    Bytes out(msg.size());
    for (size_t i = 0; i < msg.size(); ++i) chacha20_encrypt(ctx, &msg[i], &out[i], 1);
    return out;
}

// Encrypts secret data with a secret key in the given pieces, input and
// output at the given misalignments (in place when out_shift < 0), and
// returns the output made public again.
Bytes secret_encrypt(chacha20_state *state, const Bytes &msg, const std::vector<size_t> &pieces,
                     size_t in_shift, int out_shift, int expect_status = CHACHA20_OK) {
    Bytes in(msg.size() + 16), out(msg.size() + 16);
    std::copy(msg.begin(), msg.end(), in.begin() + long(in_shift));
    mark_secret(in.data(), in.size());
    uint8_t *dst = out_shift < 0 ? in.data() + in_shift : out.data() + out_shift;
    size_t at = 0;
    int status = CHACHA20_OK;
    for (size_t n : pieces) {
        status = chacha20_encrypt(state, in.data() + in_shift + at, dst + at, n);
        if (status != CHACHA20_OK) break;
        at += n;
    }
    EXPECT_EQ(status, expect_status); // a status drawn from secrets is reported here
    mark_public(in.data(), in.size());
    mark_public(out.data(), out.size());
    return Bytes(dst, dst + msg.size());
}

// Every length up to a little over 2 KiB in one call, with both nonce forms,
// from a fresh context and from a seek to every offset in turn.
TEST(ConstantTime, EncryptEveryLengthAndOffset) {
    std::mt19937_64 rng(5);
    const Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 2200);
    for (const Bytes &nonce : {nonce8, nonce12}) {
        const Bytes expected = reference(key, nonce, 3, 0, Bytes(64 * 40));
        for (size_t len = 0; len <= 2200; ++len) {
            const uint32_t offset = uint32_t(len % 64);
            const Bytes part(msg.begin(), msg.begin() + long(len));
            SecretContext ctx(key, nonce);
            ASSERT_EQ(chacha20_seek(ctx, 0, 3, offset), CHACHA20_OK);
            Bytes got = secret_encrypt(ctx, part, {len}, len % 3, int(len % 5));
            for (size_t i = 0; i < len; ++i) got[i] ^= part[i];
            ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + offset))
                << nonce.size() << "-byte nonce, length " << len;
        }
    }
}

// Whole runs of 4 and 8 blocks (multiples of 256 and 512 bytes), long calls,
// and a run that starts mid-block and then covers many blocks.
TEST(ConstantTime, EncryptLongRunsSplitsAndInPlace) {
    std::mt19937_64 rng(6);
    const Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 9000);
    const std::vector<std::vector<size_t>> splits = {
        {256},
        {512},
        {768},
        {1024},
        {1536},
        {2048},
        {4096},
        {8192},
        {9000},
        {1, 255, 256, 512},
        {63, 513, 1024, 7},
        {64, 448, 0, 2560},
        {17, 4096, 4000},
    };
    for (const Bytes &nonce : {nonce8, nonce12}) {
        for (const auto &split : splits) {
            size_t len = 0;
            for (size_t n : split) len += n;
            const Bytes part(msg.begin(), msg.begin() + long(len));
            const Bytes expected = reference(key, nonce, 0, 0, part);
            for (int out_shift : {-1, 0, 3}) {
                SecretContext ctx(key, nonce);
                EXPECT_EQ(secret_encrypt(ctx, part, split, 1, out_shift), expected)
                    << nonce.size() << "-byte nonce, length " << len << ", out " << out_shift;
            }
        }
    }
}

// The dispatcher picks one kernel per processor; each one this build has is
// also run on its own, so that no path escapes the check.
TEST(ConstantTime, EveryKernelOnItsOwn) {
    std::mt19937_64 rng(8);
    const Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 64 * 21 + 63);
    std::vector<chacha20_kernel> kernels = {chacha20_kernel_scalar};
    for (const chacha20_kernel kernel : kernels_to_test()) kernels.push_back(kernel);
    for (const chacha20_kernel kernel : kernels) {
        for (const Bytes &nonce : {nonce8, nonce12}) {
            for (size_t len = 64; len <= msg.size(); len += 61) {
                const uint32_t offset = uint32_t(len % 64);
                SecretContext ctx(key, nonce);
                ASSERT_EQ(chacha20_seek(ctx, 0, 1, offset), CHACHA20_OK);
                Bytes in(msg.begin(), msg.begin() + long(len)), out(len);
                mark_secret(in.data(), len);
                EXPECT_EQ(chacha20_encrypt_with(ctx, in.data(), out.data(), len, kernel),
                          CHACHA20_OK);
                mark_public(in.data(), len);
                mark_public(out.data(), len);
                EXPECT_EQ(out, reference(key, nonce, 1, offset, in))
                    << "kernel " << kernel << ", " << nonce.size() << "-byte nonce, length " << len;
            }
        }
    }
}

// Valgrind 3.19's virtual processor has no AVX-512 (its CPUID hides it), so
// under memcheck the dispatcher and EveryKernelOnItsOwn leave the AVX-512
// kernels out. Said here, not passed over: scripts/check.sh runs the
// intrinsics kernels' logic under memcheck through SIMDe; the 32-block
// kernel's rounds are inline assembly with a fixed loop count and no memory
// index, and are checked natively only.
TEST(ConstantTime, Avx512KernelsUnderValgrindOnlyThroughSimde) {
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "not under valgrind: EveryKernelOnItsOwn ran them";
    std::string outside;
    for (const chacha20_kernel kernel : {chacha20_kernel_x16_avx512, chacha20_kernel_x32_avx512}) {
        if (!chacha20_kernel_available(kernel))
            outside += std::string(" ") + chacha20_kernel_name(kernel);
    }
    if (!outside.empty()) GTEST_SKIP() << "valgrind's processor lacks AVX-512, not run:" << outside;
}

// Seeks around the counter's edges: the 8-byte form's carry into the high
// word inside a long run, and the end of the counter, where the call stops
// with status 10 after the last usable block.
TEST(ConstantTime, SeekAcrossTheCarryAndToTheEnd) {
    std::mt19937_64 rng(7);
    const Bytes key = random_bytes(rng, 32), msg = random_bytes(rng, 2048);
    {
        SecretContext ctx(key, nonce8);
        ASSERT_EQ(chacha20_seek(ctx, 0, 0xfffffffb, 9), CHACHA20_OK);
        EXPECT_EQ(secret_encrypt(ctx, msg, {msg.size()}, 0, 0),
                  reference(key, nonce8, 0xfffffffb, 9, msg));
    }
    struct {
        const Bytes &nonce;
        uint32_t high, low;
    } const ends[] = {{nonce12, 0, 0xfffffff8}, {nonce8, 0xffffffff, 0xfffffff8}};
    for (const auto &e : ends) {
        SecretContext ctx(key, e.nonce);
        ASSERT_EQ(chacha20_seek(ctx, e.high, e.low, 5), CHACHA20_OK);
        // 7 blocks left from byte 5 of the first: 443 bytes, then status 10.
        const Bytes usable(msg.begin(), msg.begin() + 443);
        const Bytes expected = reference(key, e.nonce, uint64_t(e.high) << 32 | e.low, 5, usable);
        const Bytes got = secret_encrypt(ctx, msg, {msg.size()}, 2, 1, CHACHA20_E_EXHAUSTED);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        uint8_t byte = 0;
        mark_secret(&byte, 1);
        EXPECT_EQ(chacha20_encrypt(ctx, &byte, &byte, 1), CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(chacha20_seek(ctx, e.high, e.low, 0), CHACHA20_OK);
    }
}

TEST(ConstantTime, HChaCha20WithSecretKeyAndInput) {
    for (const auto &v : hchacha20_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes expected = from_hex(v.subkey);
        for (int alias = 0; alias < 3; ++alias) {
            Bytes key = from_hex(v.key), input = from_hex(v.input), subkey(32);
            input.resize(32); // room for the subkey when it overwrites the input
            mark_secret(key.data(), 32);
            mark_secret(input.data(), 16);
            uint8_t *out = alias == 0 ? subkey.data() : alias == 1 ? key.data() : input.data();
            EXPECT_EQ(hchacha20(key.data(), input.data(), out), CHACHA20_OK);
            mark_public(out, 32);
            EXPECT_EQ(Bytes(out, out + 32), expected) << "alias " << alias;
        }
    }
}

// In the memcheck preset a run outside valgrind would prove nothing.
TEST(ConstantTime, RunsUnderValgrindWhenAskedTo) {
    if (std::getenv("CHACHA20_EXPECT_VALGRIND") != nullptr) {
        EXPECT_TRUE(RUNNING_ON_VALGRIND);
    }
}

} // namespace
