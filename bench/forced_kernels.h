// Benchmarks of chacha20_encrypt with every run forced to one kernel, from
// the library's objects linked into the benchmark rather than the module.
#pragma once

#include <cstddef>
#include <vector>

// Registers encrypt/kernel_NAME/nonce12/separate/SIZE for each kernel that
// this processor has, and for the scalar block-at-a-time path; returns false,
// after saying why, if a kernel's output differs from the scalar path's.
bool register_forced_kernels(const std::vector<size_t> &sizes);
