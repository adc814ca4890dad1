#!/usr/bin/env bash
# End-to-end pull benchmark of the helper: the time from a "pull" request to its reply for the
# large debootstrap image (bench/ext4/make_layer.sh), served by a local registry over HTTPS,
# against skopeo copy + tar -x + mkfs.ext4 -d of the same image in the same run.
#   bench/pull/helper.sh [--runs N] [--work DIR]
# BUILD_DIR (default build) and JOBS (default 2) can be set from outside.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build}
layers=${LAYER_DIR:-/var/tmp/boxhaven-bench}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvex-sandbox-helper -j "${JOBS:-2}" >/dev/null
bash "$top/bench/ext4/make_layer.sh" "$layers" >/dev/null
exec python3 "$top/bench/pull/helper.py" --helper "$build/bin/corvex-sandbox-helper" \
  --layers "$layers" --fixture-cache "$build/registry-fixture-cache" "$@"
