// Each kernel forced through chacha20_encrypt_with, the path the tests use to
// compare kernels: the dispatcher's choices can be read off beside it.
#include "forced_kernels.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "chacha20_kernels.h"

namespace {

// Only the first 16 bytes are listed; the other 16 are zero.
const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a};

struct Forced {
    chacha20_kernel kernel;
    size_t nonce_len;
    size_t size;
};

// Returns a new state at the start of the keystream, or null if chacha20_init fails. The caller
// owns it and gives it to chacha20_destroy.
chacha20_state *make_state(size_t nonce_len) {
    chacha20_state *s = nullptr;
    return chacha20_init(&s, key, 32, nonce, nonce_len) == CHACHA20_OK ? s : nullptr;
}

// Times one kernel on a kept state with separate input and output. Buffers and state are made
// before the loop, so their cost is not measured.
void forced(benchmark::State &st, Forced f) {
    std::vector<uint8_t> in(f.size, 0x5a), out(f.size);
    chacha20_state *s = make_state(f.nonce_len);
    uint64_t blocks = 0;
    for (auto _ : st) {
        chacha20_encrypt_with(s, in.data(), out.data(), f.size, f.kernel);
        benchmark::ClobberMemory();
        // Far from the end of a 12-byte nonce's counter.
        if ((blocks += f.size / 64) > (uint64_t(1) << 30)) chacha20_seek(s, 0, 0, 0), blocks = 0;
    }
    chacha20_destroy(s);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size));
}

// Compares a kernel with the scalar path on 2597 bytes: 40 whole blocks and a tail of 37, so that
// both batches and leftovers are covered. Both nonce lengths are tried because their counters
// differ in width.
bool agrees(chacha20_kernel kernel) {
    for (size_t nonce_len : {size_t(12), size_t(8)}) {
        const size_t len = 64 * 40 + 37;
        std::vector<uint8_t> in(len), want(len), got(len);
        for (size_t i = 0; i < len; ++i) in[i] = uint8_t(i * 13);
        // Two states, because encrypting moves a state on: both runs must start from the same
        // block.
        chacha20_state *a = make_state(nonce_len), *b = make_state(nonce_len);
        chacha20_encrypt_with(a, in.data(), want.data(), len, chacha20_kernel_scalar);
        chacha20_encrypt_with(b, in.data(), got.data(), len, kernel);
        chacha20_destroy(a), chacha20_destroy(b);
        if (got != want) {
            std::fprintf(stderr, "chacha20_bench: kernel %s differs from the scalar path\n",
                         chacha20_kernel_name(kernel));
            return false;
        }
    }
    return true;
}

} // namespace

bool register_forced_kernels(const std::vector<size_t> &sizes) {
    // The scalar path goes in without an availability check; the batch kernels are added only if
    // this processor has them.
    std::vector<chacha20_kernel> kernels = {chacha20_kernel_scalar};
    for (const chacha20_kernel k : chacha20_batch_kernels)
        if (chacha20_kernel_available(k)) kernels.push_back(k);
    for (const chacha20_kernel k : kernels) {
        // Checked before this kernel's sizes are registered. Kernels earlier in the list stay
        // registered on failure, so the caller must stop on false, as main does.
        if (!agrees(k)) return false;
        for (size_t size : sizes) {
            const std::string name = std::string("encrypt/kernel_") + chacha20_kernel_name(k) +
                                     "/nonce12/separate/" + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), forced, Forced{k, 12, size});
        }
    }
    return true;
}
