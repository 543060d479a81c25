#!/usr/bin/env bash
# Builds the project and runs every test with CTest.
#   scripts/test.sh              build/ (RelWithDebInfo)
#   scripts/test.sh --sanitize   build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer)
# Extra arguments after the option go to ctest (for example -L slow, -LE slow, -R Frame).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build-asan
  flags=(-DPXIPC_SANITIZE=ON -DPXIPC_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
jobs=$(nproc)

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
