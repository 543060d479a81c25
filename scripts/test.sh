#!/usr/bin/env bash
# Builds the project and runs every test with CTest.
#   scripts/test.sh              build/ (RelWithDebInfo)
#   scripts/test.sh --sanitize   build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer)
#   scripts/test.sh --tsan       build-tsan/ (ThreadSanitizer)
# PXIPC_WERROR=ON in the environment makes every compiler warning an error (CI sets it).
# Extra arguments after the option go to ctest (for example -L slow, -LE slow, -R Frame).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=()
case "${1:-}" in
  --sanitize)
    shift
    dir=build-asan
    flags=(-DPXIPC_SANITIZE=ON -DPXIPC_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --tsan)
    shift
    dir=build-tsan
    flags=(-DPXIPC_TSAN=ON -DPXIPC_BUILD_BENCH=OFF)
    # Any report fails the test that caused it.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
    ;;
esac
jobs=$(nproc)

cmake -S . -B "$dir" -G Ninja "${flags[@]}" -DPXIPC_WERROR="${PXIPC_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
