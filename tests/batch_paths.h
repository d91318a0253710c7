// The ways a test can run chacha20_encrypt: the exported, dispatching call,
// and each batch kernel this build and processor have, forced (a kernel the
// processor could run but the library does not offer fails the test).
#pragma once

#include <vector>

#include "chacha20_kernels.h"
#include "kernel_support.h"

struct Path {
    const char *name;
    bool dispatch;
    chacha20_kernel kernel;
    int operator()(chacha20_state *state, const uint8_t *in, uint8_t *out, size_t len) const {
        return dispatch ? chacha20_encrypt(state, in, out, len)
                        : chacha20_encrypt_with(state, in, out, len, kernel);
    }
};

inline std::vector<Path> batch_paths() {
    std::vector<Path> paths = {{"chacha20_encrypt", true, chacha20_kernel_scalar}};
    for (const chacha20_kernel kernel : kernels_to_test())
        paths.push_back({chacha20_kernel_name(kernel), false, kernel});
    return paths;
}
