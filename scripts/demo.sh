#!/usr/bin/env bash
# The helper's main job on a built-in default: installs what is missing, builds the helper, the
# guest agent and the init image, starts the helper on a temporary root, serves a generated kernel
# file from a local HTTP server and a small image (Debian's busybox-static with every applet) and
# the init image from a local registry over HTTPS with a CA made for it, and sends probe,
# ensure_kernel, pull, image_cached, create, exec (a command that reads its stdin and writes to
# both streams), destroy and shutdown, printing every line that goes in and comes out and the
# decoded output of the command.
# BUILD_DIR (default build) and JOBS (default: number of cores) can be set from outside.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target corvex-sandbox-helper vevader boxhaven-cli >/dev/null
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
image="$registry_host/demo/busybox:latest"
initfs="$registry_host/demo/initfs:latest"
# The sandbox image, and the init image that carries the guest agent.
python3 tests/e2e_pull/push_image.py busybox "$top/$build/pull-test-images" "$registry_host" demo/busybox:latest
"$top/$build/bin/boxhaven" initfs build --oci-layout "$work/initfs" --tag latest >/dev/null
skopeo copy --quiet --dest-tls-verify=false "oci:$work/initfs:latest" "docker://$initfs"

echo "helper:  $helper"
echo "root:    $work/root"
echo "kernel:  $work/kernel/vmlinux (served from $url, sha256 $sha256)"
echo "image:   $image (registry CA $registry_ca)"
echo "initfs:  $initfs"
echo

# The helper trusts the registry's CA through SSL_CERT_FILE; it never pulls over plain HTTP.
coproc HELPER { SSL_CERT_FILE="$registry_ca" exec "$helper" --root "$work/root" --kernel "$work/kernel/vmlinux" --initfs "$initfs"; }
helper_pid=$HELPER_PID
# Sends one request and prints every line up to its reply (an exec's output events come first).
send() {
  echo "-> $1"
  printf '%s\n' "$1" >&"${HELPER[1]}"
  local line
  while :; do
    if ! IFS= read -r -t 300 line <&"${HELPER[0]}"; then
      echo "no reply from the helper" >&2
      exit 1
    fi
    echo "<- $line"
    if [ "$(jq -r 'has("event")' <<<"$line")" = true ]; then
      printf '   %s: %s\n' "$(jq -r .event <<<"$line")" "$(jq -r .data_b64 <<<"$line" | base64 -d | tr '\n' '|')"
      continue
    fi
    break
  done
}

input=$(printf 'hello from stdin\nsecond line\n' | base64 -w0)
send '{"id":1,"op":"probe"}'
send "{\"id\":2,\"op\":\"ensure_kernel\",\"url\":\"$url\",\"sha256\":\"$sha256\"}"
send "{\"id\":3,\"op\":\"pull\",\"image\":\"$image\"}"
send "{\"id\":4,\"op\":\"image_cached\",\"image\":\"$image\"}"
send "{\"id\":5,\"op\":\"create\",\"sandbox\":\"demo\",\"image\":\"$image\",\"cpus\":1,\"memory_mb\":256}"
send "{\"id\":6,\"op\":\"exec\",\"sandbox\":\"demo\",\"argv\":[\"sh\",\"-c\",\"tr a-z A-Z; echo running on \$(hostname) as \$(id -un) >&2; exit 7\"],\"stdin_b64\":\"$input\"}"
send '{"id":7,"op":"destroy","sandbox":"demo"}'
send '{"id":8,"op":"shutdown"}'
status=0
wait "$helper_pid" || status=$?
echo
echo "helper exited with status $status"
