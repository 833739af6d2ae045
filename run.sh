#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled device simulator on 127.0.0.1:50200
# and opens the monitor; the simulator stops when the monitor exits.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zvb-tool zvb-sim

build/tools/zvb-sim --address 127.0.0.1 --port 50200 --rate 20 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
sleep 0.5
if ! kill -0 "$sim" 2>/dev/null; then
  echo "The simulator did not start (is port 50200 in use?); see its message above." >&2
  exit 1
fi
build/app/zvb-tool
