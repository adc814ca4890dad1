#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs every test through CTest.
# BUILD_DIR (default build) and JOBS (default: number of cores) can be set from outside.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WERROR=ON -DBUILD_TESTING=ON
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
