#!/usr/bin/env bash
# Pull benchmark: boxhaven image pull vs skopeo copy of a ~200 MB debootstrap image from a local
# registry. Builds the tool if needed. Usage: bench/pull/run.sh [--runs N] [--work DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ ! -x "$build/bin/boxhaven" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target boxhaven-cli -j "${JOBS:-2}"
fi
exec python3 "$top/bench/pull/run.py" --boxhaven "$build/bin/boxhaven" "$@"
