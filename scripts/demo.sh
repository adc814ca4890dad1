#!/usr/bin/env bash
# The helper's main job on a built-in default: installs what is missing, builds the helper, starts
# it on a temporary root, serves a generated kernel file from a local HTTP server, and sends
# probe, ensure_kernel, probe and shutdown, printing every line that goes in and comes out.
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
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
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

echo "helper:  $helper"
echo "root:    $work/root"
echo "kernel:  $work/kernel/vmlinux (served from $url, sha256 $sha256)"
echo

coproc HELPER { exec "$helper" --root "$work/root" --kernel "$work/kernel/vmlinux" --initfs "localhost/corvex-initfs:latest"; }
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
send '{"id":4,"op":"shutdown"}'
status=0
wait "$helper_pid" || status=$?
echo
echo "helper exited with status $status"
ls -l "$work/kernel/vmlinux"
