#!/usr/bin/env bash
# Builds the optimised module with and without the batch kernels and the
# benchmark, runs it, and turns the results into bench/results.json,
# bench/results.md and bench/throughput.png (the README shows the last two);
# likewise the AEAD module's benchmark into bench/aead_results.json and
# bench/aead_results.md.
#
#   scripts/bench.sh            full run, medians of 7 repetitions (a few minutes)
#   scripts/bench.sh --check    build, and check that every peer gives the same bytes
#   REPETITIONS=3 MIN_TIME=0.05 scripts/bench.sh    a quicker, noisier run
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset bench >/dev/null
cmake --workflow --preset release-scalar >/dev/null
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
    echo "bench.sh: the AEAD module, OpenSSL and libsodium agree"
    /usr/bin/python3 bench/python_bench.py --module "$module" --check
    /usr/bin/python3 bench/python_aead_bench.py --module "$aead_module" --check
    exit 0
fi

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
# One core, so that the scheduler does not move the run around.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${BENCH_CPU:-1}")
# Repetitions run in random order across all benchmarks, so that a slow
# stretch of this shared machine hits every peer alike rather than one of them.
run=(--benchmark_enable_random_interleaving=true
     --benchmark_repetitions="${REPETITIONS:-7}"
     --benchmark_min_time="${MIN_TIME:-0.1}"
     --benchmark_min_warmup_time="${WARMUP_TIME:-0.05}"
     --benchmark_report_aggregates_only=true
     --benchmark_context=cpu_model="$cpu")
"${pin[@]}" "${bench[@]}" "${run[@]}" \
    --benchmark_out=bench/results.json --benchmark_out_format=json
"${pin[@]}" build/bench/bench/aead_bench --module="$aead_module" "${run[@]}" \
    --benchmark_out=bench/aead_results.json --benchmark_out_format=json
/usr/bin/python3 bench/aead_report.py bench/aead_results.json --table bench/aead_results.md
# The system Python, which has Debian's matplotlib.
/usr/bin/python3 bench/report.py bench/results.json --table bench/results.md --plot bench/throughput.png
# The Python package against python3-cryptography, and beside the C figure.
"${pin[@]}" /usr/bin/python3 bench/python_bench.py --module "$module" \
    --c-bench "${bench[0]}" --table bench/python_results.md
# The package's AEAD against python3-cryptography's ChaCha20Poly1305.
"${pin[@]}" /usr/bin/python3 bench/python_aead_bench.py --module "$aead_module" \
    --table bench/python_aead_results.md
