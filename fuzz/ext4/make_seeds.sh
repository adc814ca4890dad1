#!/usr/bin/env bash
# Writes a seed corpus of small layers (plain, gzip, zstd; whiteouts, links, xattrs) into DIR,
# then, with a fuzzer binary given, replays the corpus with e2fsck checking every image:
#   fuzz/ext4/make_seeds.sh DIR [FUZZER]
set -euo pipefail
dir=${1:?usage: make_seeds.sh DIR [FUZZER]}
top=$(cd "$(dirname "$0")/../.." && pwd)
mk="python3 $top/tests/BoxhavenEXT4/make_layer.py"
mkdir -p "$dir"
spec=$(mktemp)
trap 'rm -f "$spec"' EXIT
cat >"$spec" <<'JSON'
[{"path":"./","type":"dir"},{"path":"etc","type":"dir"},{"path":"etc/motd","data":"hi"},
 {"path":"etc/.wh.old","data":""},{"path":"d/.wh..wh..opq","data":""},
 {"path":"bin/ping","data":"x","mode":2541,"xattrs":{"security.capability":"01000002"}},
 {"path":"l","type":"symlink","target":"etc/motd"},{"path":"h","type":"hardlink","target":"etc/motd"},
 {"path":"p","type":"fifo"}]
JSON
$mk "$spec" "$dir/seed.tar"
$mk "$spec" "$dir/seed.tar.gz" --compression gzip
$mk "$spec" "$dir/seed.tar.zst" --compression zstd
$mk "$spec" "$dir/seed-gnu.tar" --format gnu
if [ $# -ge 2 ]; then
  FUZZ_EXT4_FSCK=1 "$2" -runs=0 "$dir"
fi
