// A fresh process whose first call into the Windows module, after
// chacha20_init, is a run of several blocks. The module runs no constructor,
// so the compiler runtime's record of the processor's features is filled in
// only where the module does so itself; were that missing, the first run
// would be given the SSE2 kernel on a processor with AVX2, and later runs,
// once a one-block call (whose query fills the record in) had been made, an
// AVX2 kernel. The outputs are equal either way: the kernels are told apart
// by how deep into the stack each call reaches, on a stack of this test's
// memory filled with a pattern.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "chacha20.h"
#include "processor_features.h"
#include "win64_call_on_stack.h"

namespace {

constexpr size_t stack_size = 64 * 1024;
constexpr uint8_t pattern = 0xa5;

template <typename F> F resolve(HMODULE module, const char *name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct EncryptCall {
    decltype(&chacha20_encrypt) encrypt;
    chacha20_state *state;
    const uint8_t *in;
    uint8_t *out;
    size_t len;
};

void *encrypt_on_stack(void *arg) {
    auto *run = static_cast<EncryptCall *>(arg);
    run->encrypt(run->state, run->in, run->out, run->len);
    return nullptr;
}

// Bytes from the top of `memory` down to the deepest one the call changed.
size_t depth_of(uint8_t *memory, EncryptCall &run) {
    std::fill(memory, memory + stack_size, pattern);
    win64_call_on_stack(encrypt_on_stack, &run, memory + stack_size);
    const uint8_t *deepest =
        std::find_if(memory, memory + stack_size, [](uint8_t b) { return b != pattern; });
    return size_t(memory + stack_size - deepest);
}

TEST(FirstCall, ARunOfBlocksGetsTheKernelOfLaterRuns) {
    const unsigned features = processor_features();
    std::cout << "processor: " << (features & feature_avx2 ? "AVX2" : "no AVX2") << ", "
              << (features & feature_ssse3 ? "SSSE3" : "no SSSE3") << std::endl;
    ASSERT_EQ(GetModuleHandleA("_chacha20.cp38-win_amd64.pyd"), nullptr) << "loaded already";
    const HMODULE module = LoadLibraryA("_chacha20.cp38-win_amd64.pyd");
    ASSERT_NE(module, nullptr) << "LoadLibrary error " << GetLastError();
    const auto init = resolve<decltype(&chacha20_init)>(module, "chacha20_init");
    const auto encrypt = resolve<decltype(&chacha20_encrypt)>(module, "chacha20_encrypt");
    const auto seek = resolve<decltype(&chacha20_seek)>(module, "chacha20_seek");
    const auto destroy = resolve<decltype(&chacha20_destroy)>(module, "chacha20_destroy");
    ASSERT_TRUE(init && encrypt && seek && destroy);

    auto *memory = static_cast<uint8_t *>(_aligned_malloc(stack_size, 4096));
    const uint8_t key[32] = {1, 2, 3}, nonce[12] = {4, 5, 6};
    chacha20_state *state = nullptr;
    ASSERT_EQ(init(&state, key, 32, nonce, 12), CHACHA20_OK);
    // Three blocks: with AVX2 the row-layout kernel, without it SSE2's.
    std::vector<uint8_t> in(3 * 64, 0), first(in.size()), later(in.size());
    EncryptCall run{encrypt, state, in.data(), first.data(), in.size()};
    const size_t first_depth = depth_of(memory, run);

    uint8_t block[64] = {0};
    ASSERT_EQ(encrypt(state, block, block, 64), CHACHA20_OK); // a one-block call
    ASSERT_EQ(seek(state, 0, 0, 0), CHACHA20_OK);
    run.out = later.data();
    const size_t later_depth = depth_of(memory, run);
    std::cout << "stack reached: " << first_depth << " bytes by the first run, " << later_depth
              << " by a later one" << std::endl;
    EXPECT_EQ(first_depth, later_depth) << "the first run was given another kernel";
    EXPECT_EQ(first, later);

    destroy(state);
    _aligned_free(memory);
    FreeLibrary(module);
}

} // namespace
