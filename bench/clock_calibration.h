// Shared by the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

// The clock, for cycles per byte: the machine has no performance counters,
// so a chain of dependent adds, one cycle each, gives cycles per second
// (report.py divides). adds per iteration are reported as items.
inline void dependent_adds(benchmark::State &st) {
    constexpr int64_t adds = 4096;
    uint64_t x = 0;
    for (auto _ : st) {
        for (int64_t i = 0; i < adds / 8; ++i) {
            __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                             "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                             : "+r"(x));
        }
    }
    benchmark::DoNotOptimize(x);
    st.SetItemsProcessed(int64_t(st.iterations()) * adds);
}
