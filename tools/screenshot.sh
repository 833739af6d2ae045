#!/usr/bin/env bash
# Makes docs/screenshot.png: under Xvfb, the simulator and the main window with two device
# windows connected to it and the notification dock. Usage: tools/screenshot.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target zvb-sim zvb-screenshot >/dev/null

# A fixed seed: the same kind of traffic on every run, stamped with today's clock.
coproc sim { exec "$build/tools/zvb-sim" --port 0 --rate 8 --seed 7 --quiet \
    --clock "$(( $(date +%s) * 1000 ))"; }
trap 'kill "$sim_PID" 2>/dev/null || true' EXIT
read -r port <&"${sim[0]}"

mkdir -p docs
xvfb-run -a -s "-screen 0 1600x1100x24" \
    "$build/tools/zvb-screenshot" "$port" docs/screenshot.png 6
