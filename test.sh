#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

jobs=$(nproc)
ctest_args=(--output-on-failure -j "$jobs")

cmake -S . -B build -G Ninja -DZVB_WERROR=ON
cmake --build build -j "$jobs"

fuzz_args=()
if command -v clang++ >/dev/null; then
  # A separate clang build holds only the fuzzers; the main suite runs each for a bounded time.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZVB_FUZZ=ON \
        -DZVB_BENCH=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j "$jobs" --target zvb-fuzz-parse zvb-fuzz-modbus
  fuzz_args=(-DZVB_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-parse"
             -DZVB_MODBUS_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-modbus")
fi
cmake -S . -B build "${fuzz_args[@]}" >/dev/null

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer: any memory
# error, leak or undefined behaviour fails the run. Its summary comes first, the main one last.
cmake -S . -B build-sanitize -G Ninja -DZVB_SANITIZE=ON -DZVB_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-sanitize -j "$jobs"
sanitize_status=0
# Slow unwinding at malloc: Qt is built without frame pointers, and the library suppressions
# only match on full allocation stacks.
ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1 \
LSAN_OPTIONS=suppressions="$PWD/tests/sanitize/lsan.supp":print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize "${ctest_args[@]}" || sanitize_status=$?

ctest --test-dir build "${ctest_args[@]}" || exit
[ "$sanitize_status" -eq 0 ] || { echo "The sanitizer run (build-sanitize) failed; see above." >&2; exit "$sanitize_status"; }
