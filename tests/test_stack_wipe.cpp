// No key-derived word outlives a call of the cipher. Each call runs on a
// stack this test owns (stack_scan.h), which is then searched for what the
// call computed, worked out independently by the plain block function of
// reference_chacha20.h: keystream, the permuted words before the
// feed-forward, and the key words, as bytes and words and in the lane and row
// layouts that the batch kernels keep them in. What it cannot see: stores the
// rounds make before their last. Unoptimised and sanitized builds are
// skipped.
#include <algorithm>
#include <string>

#include "chacha20_kernels.h"
#include "kernel_support.h"
#include "reference_chacha20.h"
#include "secure_wipe.h"
#include "stack_scan.h"
#include "test_support.h"

namespace {

using namespace stack_scan;

struct Path {
    std::string name;
    bool exported;
    chacha20_kernel kernel;
};

// The exported call, and every kernel this build and processor have, forced.
std::vector<Path> paths() {
    std::vector<Path> out{{"exported call", true, chacha20_kernel_scalar},
                          {"scalar", false, chacha20_kernel_scalar}};
    for (const chacha20_kernel kernel : kernels_to_test())
        out.push_back({chacha20_kernel_name(kernel), false, kernel});
    return out;
}

TEST(StackWipe, TheCheckFindsAWorkingBlockOrOneWordLeftBehind) {
    SKIP_UNLESS_AS_RELEASED();
    // Calls that forget to wipe: the permuted words stay in the frame of the
    // one, and a single word of them, as a spilled register would, in the
    // frame of the other.
    struct Careless {
        [[gnu::noinline]] static void block(chacha20_state *state) {
            uint32_t working[16];
            chacha20_block(state, working);
            __asm__ volatile("" : : "r"(working) : "memory");
        }
        [[gnu::noinline]] static void word(chacha20_state *state) {
            uint32_t working[16];
            chacha20_block(state, working);
            volatile uint32_t spilled = working[7];
            (void)spilled;
            secure_wipe(working, sizeof working);
        }
    };
    OwnedStack stack;
    for (const auto call : {&Careless::block, &Careless::word}) {
        const auto found = remains(
            stack, test_key, other_key,
            [&](const Bytes &key) {
                Context ctx(key, nonce12);
                stack.run([&] { call(ctx); });
            },
            [](const Bytes &key) {
                Secrets secrets;
                secrets.add_blocks(key, nonce12, 0, 1);
                return secrets;
            });
        if (call == &Careless::block) {
            EXPECT_TRUE(any_starts_with(found, "permuted words, "));
        } else {
            EXPECT_TRUE(any_starts_with(found, "permuted word 7 of block 0 (single word)"));
            EXPECT_FALSE(any_starts_with(found, "permuted words, "));
        }
    }
}

struct EncryptStart {
    const char *name;
    size_t nonce_len;
    uint32_t high, low, offset; // a seek first, unless offset is 64
};

const EncryptStart encrypt_starts[] = {
    {"fresh, 12-byte nonce", 12, 0, 0, 64},
    {"block 3 offset 5, 8-byte nonce", 8, 0, 3, 5},
    {"lanes across the carry into word 13", 8, 0, 0xfffffffb, 0},
    {"into exhaustion, 12-byte nonce", 12, 0, 0xfffffff0, 17},
};

TEST(StackWipe, EncryptLeavesNoKeystreamPermutedOrKeyWords) {
    SKIP_UNLESS_AS_RELEASED();
    std::mt19937_64 rng(10);
    OwnedStack stack;
    for (const Path &path : paths()) {
        for (const auto &start : encrypt_starts) {
            const Bytes &nonce = start.nonce_len == 8 ? nonce8 : nonce12;
            // 0 .. 17 whole blocks (one block, the kernels' groups and their
            // final 1 .. 7 blocks), and around the 32-block kernel's whole
            // and final groups, each also with a tail.
            std::vector<size_t> counts;
            for (size_t blocks = 0; blocks <= 17; ++blocks) counts.push_back(blocks);
            for (const size_t blocks : {31, 32, 33, 48, 64, 65}) counts.push_back(blocks);
            for (const size_t blocks : counts) {
                for (const size_t tail : {0, 27}) {
                    const size_t len = 64 * blocks + tail;
                    if (len == 0) continue;
                    SCOPED_TRACE(testing::Message()
                                 << path.name << ", " << start.name << ", " << len << " bytes");
                    uint64_t first = 0;
                    if (start.offset != 64) first = (uint64_t(start.high) << 32 | start.low) + 1;
                    const Bytes in = random_bytes(rng, len);
                    const auto run = [&](const Bytes &key) {
                        Context ctx(key, nonce);
                        if (start.offset != 64)
                            chacha20_seek(ctx, start.high, start.low, start.offset);
                        Bytes out(len);
                        int status = -1;
                        stack.run([&] {
                            status = path.exported
                                         ? chacha20_encrypt(ctx, in.data(), out.data(), len)
                                         : chacha20_encrypt_with(ctx, in.data(), out.data(), len,
                                                                 path.kernel);
                        });
                        ASSERT_TRUE(status == CHACHA20_OK || status == CHACHA20_E_EXHAUSTED);
                    };
                    const auto secrets_of = [&](const Bytes &key) {
                        Secrets secrets;
                        const size_t count = std::min<uint64_t>(
                            blocks + 2, start.nonce_len == 12 ? 0x100000000 - first : blocks + 2);
                        secrets.add_blocks(key, nonce, first, count);
                        return secrets;
                    };
                    for (const auto &line : remains(stack, test_key, other_key, run, secrets_of))
                        ADD_FAILURE() << line;
                }
            }
        }
    }
}

TEST(StackWipe, SeekLeavesNoKeystreamPermutedOrKeyWords) {
    SKIP_UNLESS_AS_RELEASED();
    struct {
        size_t nonce_len;
        uint32_t high, low, offset;
    } const targets[] = {
        {12, 0, 0, 0}, {12, 0, 7, 63},         {8, 5, 0xffffffff, 3},
        {8, 0, 9, 1},  {12, 0, 0xffffffff, 0}, {8, 0xffffffff, 0xffffffff, 0},
    };
    OwnedStack stack;
    for (const auto &t : targets) {
        SCOPED_TRACE(testing::Message()
                     << t.nonce_len << "-byte nonce, block " << t.high << ":" << t.low);
        const Bytes &nonce = t.nonce_len == 8 ? nonce8 : nonce12;
        const auto run = [&](const Bytes &key) {
            Context ctx(key, nonce);
            stack.run([&] { chacha20_seek(ctx, t.high, t.low, t.offset); });
        };
        const auto secrets_of = [&](const Bytes &key) {
            Secrets secrets;
            secrets.add_blocks(key, nonce, uint64_t(t.high) << 32 | t.low, 1);
            return secrets;
        };
        for (const auto &line : remains(stack, test_key, other_key, run, secrets_of))
            ADD_FAILURE() << line;
    }
}

TEST(StackWipe, HChaCha20LeavesNoPermutedOrKeyWords) {
    SKIP_UNLESS_AS_RELEASED();
    std::mt19937_64 rng(20);
    OwnedStack stack;
    for (int round = 0; round < 4; ++round) {
        const Bytes key = random_bytes(rng, 32), key2 = random_bytes(rng, 32);
        const Bytes input = random_bytes(rng, 16);
        const auto run = [&](const Bytes &k) {
            Bytes subkey(32);
            int status = -1;
            stack.run([&] { status = hchacha20(k.data(), input.data(), subkey.data()); });
            ASSERT_EQ(status, CHACHA20_OK);
        };
        const auto secrets_of = [&](const Bytes &k) {
            Secrets secrets;
            secrets.add_blocks(k, input, 0, 1);
            return secrets;
        };
        for (const auto &line : remains(stack, key, key2, run, secrets_of))
            ADD_FAILURE() << round << ": " << line;
    }
}

} // namespace
