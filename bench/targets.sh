#!/usr/bin/env bash
# Prints every scale target's figure as a ratio against its anchor, each measured in the same
# run as its anchor: bytes a row (windows with their log against bare fills of the values
# alone, and of the values and the alignment), pausing right after a reply of a million
# events, header clicks, copying every row, closing, opening a million rows, live lateness at
# 20,000 events a second at two window sizes, the decoder in whole processes side by side,
# the recorder, the recorder's metrics with 32 devices, the filter language and the bytes an
# exchange, and the find bar's keys against a plain search. Takes about eighteen minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ZVB_BENCH_BUILD:-build-release}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target rows_bench open_bench live_bench parse_bench record_bench metrics_bench \
    exchange_bench find_bench >/dev/null
export QT_QPA_PLATFORM=offscreen

echo "== Pausing with a backlog, header clicks, copying and closing at 200,000 and 1,000,000 rows; bytes a row"
"$dir"/bench/rows_bench 2>/dev/null | sed -n '/rows: the reply/,$p'
echo
echo "== Opening a log of 1,000,000 packets"
"$dir"/bench/open_bench 2>/dev/null | sed -n '/^file window/,$p'
echo
echo "== Live at ${ZVB_LIVE_RATE:-20000} events a second for ${ZVB_LIVE_SECONDS:-60} s"
"$dir"/bench/live_bench 2>/dev/null | sed -n '/^live window/,$p'
echo
echo "== The decoder against msgpack-c's unpack of the same bytes, whole processes side by side"
"$dir"/bench/parse_bench --processes "${ZVB_PARSE_PROCESSES:-11}"
echo "   (in one process, the best of 15 repetitions a side:)"
"$dir"/bench/parse_bench --benchmark_enable_random_interleaving=true 2>/dev/null | grep -E '^(best|ratio)' | sed 's/^/   /'
echo
echo "== zvb-record at 20,000 events a second for ${ZVB_RECORD_SECONDS:-60} s, against a raw byte sink"
ZVB_RECORD_SECONDS=${ZVB_RECORD_SECONDS:-60} "$dir"/bench/record_bench \
    --benchmark_filter='^record/rate/20000/' 2>/dev/null | grep '^20000 events'
echo
echo "== One zvb-record with 32 devices at 500 events a second each: CPU and memory with --metrics"
echo "   against without, curls of GET /metrics against curls of a static file of the same bytes"
"$dir"/bench/metrics_bench 2>/dev/null | sed -n '/^32 devices/,$p'
echo
echo "== The filter language over 1,000,000 rows against hand-written loops; bytes an exchange"
"$dir"/bench/exchange_bench --benchmark_min_time=2 2>/dev/null | sed -n '/^1000000 rows/,$p'
echo
echo "== The find bar at 1,000,000 rows: each turn of a key, a paste, an expression, Escape;"
echo "   its search against a plain std::string search over the same texts"
"$dir"/bench/find_bench --benchmark_filter='/1000000/' 2>/dev/null | sed -n '/^999999 rows/,$p'
