#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them side by side for a bounded time,
# each from its seed corpus in fuzz/corpus/. Any finding fails the run; the
# input that caused it is kept under build/fuzz/runs/TARGET/findings/.
#
#   scripts/fuzz.sh            60 s per target, as check.sh runs it
#   scripts/fuzz.sh 3600       a longer run: one hour per target
#
# Afterwards it reports the line and branch coverage of src/ that the run's
# corpus reaches (the fuzz preset with CHACHA20_FUZZ_COVERAGE, llvm-cov).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(fuzz_session fuzz_arguments fuzz_aead_open fuzz_secretstream_pull)

cmake --workflow --preset fuzz
runs=build/fuzz/runs
rm -rf "$runs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus" "$runs/$t/findings"
  # New inputs go to the run's own corpus; the seeds stay as committed.
  UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/fuzz/$t" -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$runs/$t/findings/" \
    "$runs/$t/corpus" "fuzz/corpus/$t" >"$runs/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}" && [[ -z $(ls -A "$runs/$t/findings") ]]; then
    runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t/log")
    coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$runs/$t/log" | tail -n 1 || true)
    echo "fuzz.sh: $t: no findings in ${seconds} s, ${runs_done} executions, ${coverage}"
  else
    failed=1
    echo "fuzz.sh: $t: FINDING (input kept in $runs/$t/findings/)"
    tail -n 40 "$runs/$t/log"
  fi
done
((failed == 0)) || exit 1

cmake --preset fuzz -B build/fuzz-coverage -DCHACHA20_FUZZ_COVERAGE=ON >/dev/null
cmake --build build/fuzz-coverage --target "${targets[@]}" >/dev/null
for t in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$runs/$t/coverage.profraw" "build/fuzz-coverage/fuzz/$t" -runs=0 \
    "$runs/$t/corpus" "fuzz/corpus/$t" >/dev/null 2>&1
done
llvm-profdata-14 merge -sparse "$runs"/*/coverage.profraw -o "$runs/coverage.profdata"
echo "fuzz.sh: coverage of src/ by the corpora:"
llvm-cov-14 report build/fuzz-coverage/fuzz/fuzz_session -object build/fuzz-coverage/fuzz/fuzz_arguments \
  -object build/fuzz-coverage/fuzz/fuzz_aead_open -object build/fuzz-coverage/fuzz/fuzz_secretstream_pull \
  -instr-profile="$runs/coverage.profdata" src/ 2>/dev/null | sed 's/^/  /' 
