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
  # A separate clang build holds only the fuzzer; the main suite runs it for a bounded time.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZVB_FUZZ=ON \
        -DZVB_BENCH=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz -j "$jobs" --target zvb-fuzz-parse
  fuzz_args=(-DZVB_FUZZER="$PWD/build-fuzz/fuzz/zvb-fuzz-parse")
fi
cmake -S . -B build "${fuzz_args[@]}" >/dev/null

ctest --test-dir build "${ctest_args[@]}"
