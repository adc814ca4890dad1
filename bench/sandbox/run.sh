#!/usr/bin/env bash
# Sandbox benchmark: create, exec round trip, a 1 GiB output stream and idle memory through the
# helper, against crun and `head | base64` in the same run (see bench.py). Builds what it needs.
# Usage: bench/sandbox/run.sh [--runs N] [--stream-runs N] [--only create,exec,stream,memory]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ ! -x "$build/bin/corvex-sandbox-helper" ] || [ ! -x "$build/bin/vevader" ] || [ ! -x "$build/bin/boxhaven" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target corvex-sandbox-helper vevader boxhaven-cli -j "${JOBS:-2}"
fi
exec python3 "$top/bench/sandbox/bench.py" --build "$build" "$@"
