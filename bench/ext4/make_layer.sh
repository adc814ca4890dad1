#!/usr/bin/env bash
# Makes the benchmark's layer once: a minimal Debian bookworm root (about 200 MB, 6,700 entries)
# as layer.tar, layer.tar.gz and layer.tar.zst in DIR. Needs root and Debian's mirror.
#   bench/ext4/make_layer.sh DIR [MIRROR]
set -euo pipefail
dir=${1:?usage: make_layer.sh DIR [MIRROR]}
mirror=${2:-http://deb.debian.org/debian}
mkdir -p "$dir"
if [ -s "$dir/layer.tar.zst" ] && [ -s "$dir/layer.tar.gz" ]; then
  exit 0
fi
root="$dir/rootfs"
rm -rf "$root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$dir/debootstrap.log" 2>&1
tar --numeric-owner --xattrs --xattrs-include='*' -C "$root" -cf "$dir/layer.tar" .
gzip -6 -n -c "$dir/layer.tar" >"$dir/layer.tar.gz"
zstd -q -3 -f -o "$dir/layer.tar.zst" "$dir/layer.tar"
rm -rf "$root"
ls -l "$dir"
