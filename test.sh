#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through ctest. The build folders and
# their options are the presets of CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
tools/check-format.sh

jobs=$(nproc)

cmake --preset werror
cmake --build --preset werror -j "$jobs"

# clang builds the fuzzers (the main suite runs each for a bounded time) and, with
# ThreadSanitizer and warnings as errors, the rest of the tree, where the tests of the
# std::thread code run at once.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
cmake --preset werror -DZVB_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-parse" \
  -DZVB_MODBUS_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-modbus" >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer: any memory
# error, leak or undefined behaviour fails the run. The sanitize test preset sets their
# options. Its summary comes first, the main one last.
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
sanitize_status=0
ctest --preset sanitize -j "$jobs" || sanitize_status=$?

ctest --preset default -j "$jobs" || exit
[ "$sanitize_status" -eq 0 ] || { echo "The sanitizer run (build-sanitize) failed; see above." >&2; exit "$sanitize_status"; }
