#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest. The build folders and
# their options are the presets of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

jobs=$(nproc)

cmake --preset werror
cmake --build --preset werror -j "$jobs"

fuzz_args=()
if command -v clang++ >/dev/null; then
  # A separate clang build holds only the fuzzers; the main suite runs each for a bounded time.
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$jobs"
  fuzz_args=(-DZVB_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-parse"
             -DZVB_MODBUS_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-modbus")
fi
cmake --preset werror "${fuzz_args[@]}" >/dev/null

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer: any memory
# error, leak or undefined behaviour fails the run. The sanitize test preset sets their
# options. Its summary comes first, the main one last.
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
sanitize_status=0
ctest --preset sanitize -j "$jobs" || sanitize_status=$?

ctest --preset default -j "$jobs" || exit
[ "$sanitize_status" -eq 0 ] || { echo "The sanitizer run (build-sanitize) failed; see above." >&2; exit "$sanitize_status"; }
