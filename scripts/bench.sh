#!/usr/bin/env bash
# Builds the optimised module with and without the batch kernels and the
# benchmark, runs it (the module, each of its kernels forced, OpenSSL with its
# best path and with AVX-512 masked, libsodium), and turns the results into
# bench/results.json, bench/results.md and bench/throughput.png (with
# _avx512 in the names on a processor with AVX-512); likewise the AEAD
# module's benchmark into bench/aead_results.json and bench/aead_results.md
# (aead_results_avx512 on such a processor).
#
#   scripts/bench.sh            full run, medians of 7 repetitions (a few minutes)
#   scripts/bench.sh --check    build, and check that every peer gives the same bytes
#   REPETITIONS=3 MIN_TIME=0.05 scripts/bench.sh    a quicker, noisier run
#   BENCH_CPU=N scripts/bench.sh    pinned to CPU N (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset bench >/dev/null
cmake --preset release -B build/release-scalar -DCHACHA20_VECTOR=OFF >/dev/null
cmake --build build/release-scalar >/dev/null
module=$(ls build/bench/_chacha20.*)
scalar=$(ls build/release-scalar/_chacha20.*)
aead_module=$(ls build/bench/_chacha20poly1305.*)
bench=(build/bench/bench/chacha20_bench --module="$module" --scalar-module="$scalar")

if [[ ${1:-} == --check ]]; then
    # Runs no benchmark: the start-up comparison of all peers is the check.
    "${bench[@]}" --benchmark_filter='^$' >/dev/null 2>&1 || {
        "${bench[@]}" --benchmark_filter='^$'
        exit 1
    }
    echo "bench.sh: module, scalar module, OpenSSL, libsodium and the plain reference agree"
    build/bench/bench/aead_bench --module="$aead_module" --benchmark_filter='^$' >/dev/null 2>&1 || {
        build/bench/bench/aead_bench --module="$aead_module" --benchmark_filter='^$'
        exit 1
    }
    echo "bench.sh: the AEAD module, OpenSSL, ipsec-mb (job and direct calls) and libsodium agree"
    /usr/bin/python3 bench/python_bench.py --module "$module" --check
    /usr/bin/python3 bench/python_aead_bench.py --module "$aead_module" --check
    build/bench/bench/secretstream_bench --module="$aead_module" --benchmark_filter='^$' || exit 1
    echo "bench.sh: the secretstream of the AEAD module and libsodium's agree"
    /usr/bin/python3 bench/python_files_bench.py --module "$aead_module" --check
    /usr/bin/python3 bench/python_calls_bench.py --package python --modules build/bench --check
    exit 0
fi

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
# The name alone may not tell the processor (a virtual machine's may say just
# "AMD EPYC"): its family and model, and whether it has AVX-512, do.
family="family $(lscpu | sed -n 's/^CPU family: *//p' | head -n 1)"
family+=" model $(lscpu | sed -n 's/^Model: *//p' | head -n 1)"
# Each kind of machine keeps its own results: bench/results.* from one
# without AVX-512, bench/results_avx512.* from one with it.
out=bench/results
if grep -qw avx512f /proc/cpuinfo; then
    family+=" with AVX-512"
    out=bench/results_avx512
else
    family+=" without AVX-512"
fi
# One core, so that the scheduler does not move the run around.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${BENCH_CPU:-1}")
# Repetitions run in random order across all benchmarks, so that a slow
# stretch of this shared machine hits every peer alike rather than one of them.
run=(--benchmark_enable_random_interleaving=true
     --benchmark_repetitions="${REPETITIONS:-7}"
     --benchmark_min_time="${MIN_TIME:-0.1}"
     --benchmark_min_warmup_time="${WARMUP_TIME:-0.05}"
     --benchmark_report_aggregates_only=true)
# Each results file is one run's, written whole: the run writes a file beside
# it, which replaces it only once the run has succeeded, so that an interrupted
# or failed run leaves the last results as they were (bench/README.md).
json_results() { # FILE COMMAND...: COMMAND's Google Benchmark results into FILE
    local file=$1
    shift
    "$@" --benchmark_out="$file.part" --benchmark_out_format=json || {
        local status=$?
        rm -f "$file.part"
        return "$status"
    }
    mv "$file.part" "$file"
}
json_results "$out.json" "${pin[@]}" "${bench[@]}" "${run[@]}" \
    --benchmark_context=cpu_model="$cpu",cpu_family="$family"
# OpenSSL once more with its AVX-512 paths masked (bit 16, AVX-512F, and bit
# 31, AVX-512VL, of the third capability word; masking only AVX-512F leaves
# it on its AVX-512VL ymm path): its best path without AVX-512. A run of its
# own, as OpenSSL reads the mask once per process.
OPENSSL_ia32cap=":~0x80010000" json_results "${out}_openssl_noavx512.json" "${pin[@]}" \
    "${bench[@]}" --openssl-only-as=openssl_noavx512 \
    --benchmark_filter='^encrypt/openssl_noavx512/' "${run[@]}" >/dev/null
aead_out=${out/results/aead_results}
json_results "$aead_out.json" "${pin[@]}" build/bench/bench/aead_bench --module="$aead_module" \
    "${run[@]}" --benchmark_context=cpu_model="$cpu",cpu_family="$family"
/usr/bin/python3 bench/aead_report.py "$aead_out.json" --table "$aead_out.md"
# The system Python, which has Debian's matplotlib.
/usr/bin/python3 bench/report.py "$out.json" "${out}_openssl_noavx512.json" \
    --table "$out.md" --plot "${out/results/throughput}.png"
# The Python package against python3-cryptography, and beside the C figure.
"${pin[@]}" /usr/bin/python3 bench/python_bench.py --module "$module" \
    --c-bench "${bench[0]}" --table "${out/results/python_results}.md"
# The package's AEAD against python3-cryptography's ChaCha20Poly1305.
"${pin[@]}" /usr/bin/python3 bench/python_aead_bench.py --module "$aead_module" \
    --table "${out/results/python_aead_results}.md"
# The secretstream against libsodium's, and files against shutil.copyfile.
json_results "${out/results/secretstream_results}.json" "${pin[@]}" \
    build/bench/bench/secretstream_bench --module="$aead_module" "${run[@]}" \
    --benchmark_context=cpu_model="$cpu",cpu_family="$family"
"${pin[@]}" /usr/bin/python3 bench/python_files_bench.py --module "$aead_module" \
    --table "${out/results/python_files_results}.md"
