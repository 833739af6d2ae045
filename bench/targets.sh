#!/usr/bin/env bash
# Prints every scale target's figure as a ratio against its anchor, each measured in the same
# run as its anchor: bytes a row, the slowest header click, closing, opening a million rows,
# live lateness at 20,000 events a second, and the decoder. Takes about ten minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ZVB_BENCH_BUILD:-build-release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target rows_bench open_bench live_bench parse_bench record_bench >/dev/null
export QT_QPA_PLATFORM=offscreen

echo "== Bytes a row, header clicks, pausing and closing at 200,000 and 1,000,000 rows"
"$dir"/bench/rows_bench 2>/dev/null | sed -n '/rows: pause/,$p'
echo
echo "== Opening a log of 1,000,000 packets"
"$dir"/bench/open_bench 2>/dev/null | sed -n '/^file window/,$p'
echo
echo "== Live at ${ZVB_LIVE_RATE:-20000} events a second for ${ZVB_LIVE_SECONDS:-60} s"
"$dir"/bench/live_bench 2>/dev/null | sed -n '/^live window/,$p'
echo
echo "== The decoder against msgpack-c's unpack of the same bytes"
"$dir"/bench/parse_bench --benchmark_enable_random_interleaving=true 2>/dev/null | grep -E '^(stream|best|ratio)'
echo
echo "== zvb-record at 20,000 events a second for ${ZVB_RECORD_SECONDS:-60} s, against a raw byte sink"
ZVB_RECORD_SECONDS=${ZVB_RECORD_SECONDS:-60} "$dir"/bench/record_bench \
    --benchmark_filter='^record/rate/20000/' 2>/dev/null | grep '^20000 events'
