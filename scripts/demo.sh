#!/usr/bin/env bash
# The helper's main job on a built-in default: installs what is missing, builds the helper, starts
# it on a temporary root, serves a generated kernel file from a local HTTP server and a small image
# (Debian's busybox-static) from a local registry over HTTPS with a CA made for it, and sends probe,
# ensure_kernel, probe, pull, image_cached and shutdown, printing every line that goes in and comes
# out; then lists the root filesystem the pull built, with debugfs.
# BUILD_DIR (default build) and JOBS (default: number of cores) can be set from outside.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target corvex-sandbox-helper >/dev/null
helper="$top/$build/bin/corvex-sandbox-helper"

work=$(mktemp -d)
server_pid=""
registry_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  if [ -n "$registry_pid" ]; then
    # The registry fixture stops its registry when its input ends.
    [ -n "${registry_in:-}" ] && exec {registry_in}>&-
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A generated stand-in for the kernel image, and its pinned digest.
mkdir -p "$work/serve"
head -c 8388608 /dev/urandom > "$work/serve/vmlinux"
sha256=$(sha256sum "$work/serve/vmlinux" | cut -d' ' -f1)

# A local HTTP server on a free port; it prints the port it got.
mkfifo "$work/port"
python3 - "$work/serve" > "$work/port" 2>/dev/null <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
server_pid=$!
read -r port < "$work/port"
url="http://127.0.0.1:$port/vmlinux"

# A local registry over HTTPS holding the test images (built once under the build folder from the
# installed busybox-static); it prints one JSON line when ready and runs until its input closes.
echo "starting a local registry (the first run builds its images; this can take a minute)"
mkfifo "$work/registry-in"
python3 tests/fixtures/registry/registry_fixture.py --mode https --workdir "$work/registry" \
  --cache "$top/$build/registry-fixture-cache" < "$work/registry-in" > "$work/registry-ready" \
  2> "$work/registry.log" &
registry_pid=$!
exec {registry_in}> "$work/registry-in"
for _ in $(seq 1 600); do
  [ -s "$work/registry-ready" ] && break
  kill -0 "$registry_pid" 2>/dev/null || { cat "$work/registry.log" >&2; exit 1; }
  sleep 0.5
done
registry_host=$(jq -r .host "$work/registry-ready")
registry_ca=$(jq -r .ca "$work/registry-ready")
image="$registry_host/test/busybox:gzip"

echo "helper:  $helper"
echo "root:    $work/root"
echo "kernel:  $work/kernel/vmlinux (served from $url, sha256 $sha256)"
echo "image:   $image (registry CA $registry_ca)"
echo

# The helper trusts the registry's CA through SSL_CERT_FILE; it never pulls over plain HTTP.
coproc HELPER { SSL_CERT_FILE="$registry_ca" exec "$helper" --root "$work/root" --kernel "$work/kernel/vmlinux" --initfs "localhost/corvex-initfs:latest"; }
helper_pid=$HELPER_PID
send() {
  echo "-> $1"
  printf '%s\n' "$1" >&"${HELPER[1]}"
  local reply
  if ! IFS= read -r -t 120 reply <&"${HELPER[0]}"; then
    echo "no reply from the helper" >&2
    exit 1
  fi
  echo "<- $reply"
}

send '{"id":1,"op":"probe"}'
send "{\"id\":2,\"op\":\"ensure_kernel\",\"url\":\"$url\",\"sha256\":\"$sha256\"}"
send '{"id":3,"op":"probe"}'
send "{\"id\":4,\"op\":\"image_cached\",\"image\":\"$image\"}"
send "{\"id\":5,\"op\":\"pull\",\"image\":\"$image\"}"
send "{\"id\":6,\"op\":\"image_cached\",\"image\":\"$image\"}"
send '{"id":7,"op":"shutdown"}'
status=0
wait "$helper_pid" || status=$?
echo
echo "helper exited with status $status"
ls -l "$work/kernel/vmlinux"
rootfs=$(echo "$work"/root/rootfs/*/rootfs.ext4)
echo
echo "root filesystem built by the pull: $rootfs"
ls -ls "$rootfs"
e2fsck -fn "$rootfs" 2>&1 | tail -n 1
for dir in / /bin /etc; do
  echo
  echo "debugfs: ls -l $dir"
  debugfs -R "ls -l $dir" "$rootfs" 2>/dev/null
done
