#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs every target at once, each for SECONDS
# (default 60) from its seed corpus. Fails on any crash, leak, timeout (5 s for one input) or
# out-of-memory (2048 MB), and prints each target's executions and coverage.
#   scripts/fuzz.sh [SECONDS]
# What a run finds stays in build-fuzz/: new inputs in corpus/<target>/, the input that
# failed in artifacts/<target>/, the whole output in logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
dir=build-fuzz
targets=(frame_reader request_decode text_utils registry_segment code_signature)

cmake -S . -B "$dir" -G Ninja -DPXIPC_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for target in "${targets[@]}"; do
  rm -rf "$dir/artifacts/$target"
  mkdir -p "$dir/corpus/$target" "$dir/artifacts/$target" "$dir/logs"
  options=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
           -close_fd_mask=1 -artifact_prefix="$dir/artifacts/$target/")
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  # The inputs that once failed run before any mutation: a fault that comes back fails the run.
  inputs=("$dir/corpus/$target" "tests/fuzz/corpus/$target")
  [ -d "tests/fuzz/crashes/$target" ] && inputs+=("tests/fuzz/crashes/$target")
  "$dir/tests/fuzz/${target}_fuzz" "${options[@]}" "${inputs[@]}" >"$dir/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  log="$dir/logs/$target.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $target: passed, ${executions:-?} executions in ${seconds} s; $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  else
    failed=$((failed + 1))
    echo "fuzz $target: FAILED (exit $status) after ${executions:-?} executions; $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|ALARM|    #[0-9]+ )' "$log" | head -n 40 || true
    # CI keeps no build folder: the failing input goes into the output too.
    for input in "$dir/artifacts/$target"/*; do
      [ -f "$input" ] || continue
      echo "input $input ($(stat -c %s "$input") bytes):"
      od -A x -t x1z -v "$input" | head -n 64
    done
  fi
done
passed=$(( ${#targets[@]} - failed ))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
