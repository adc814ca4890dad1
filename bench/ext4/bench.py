#!/usr/bin/env python3
"""Times building an ext4 image from a realistic layer against the established routes.

usage: bench/ext4/bench.py [--runs N] [--dir DIR] [--tool PATH] [--only NAME,...]

Makes the layer once (make_layer.sh: debootstrap minbase bookworm, tar.gz and tar.zst), then
times in one run, median of N: our build; the loop-mount route (truncate, mkfs.ext4, mount -o
loop, tar -x, umount, sync); tar -x then mkfs.ext4 -d; and the decompression floor (gzip -dc,
zstd -dc). Prints each figure (wall and CPU time), peak memory of our build, and the ratios
with their targets. On a loaded machine the CPU-time ratios are the steadier figure.
Needs root (loop mounts).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def timed(cmd):
    """Runs a shell command; returns (seconds, peak RSS in KiB, CPU seconds of user and system)."""
    # Start every run with no dirty pages left by the one before (whose writeback would
    # otherwise throttle this one).
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    proc = subprocess.Popen(["bash", "-c", cmd])
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {cmd}")
    return elapsed, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default="/var/tmp/boxhaven-bench")
    ap.add_argument("--tool", default=os.path.join(TOP, "build", "bin", "boxhaven"))
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    d = args.dir
    subprocess.run(["bash", os.path.join(HERE, "make_layer.sh"), d], check=True)
    gz, zst, tar = (os.path.join(d, n) for n in ("layer.tar.gz", "layer.tar.zst", "layer.tar"))
    img, mnt, tree = (os.path.join(d, n) for n in ("bench.ext4", "mnt", "tree"))
    os.makedirs(mnt, exist_ok=True)
    entries = subprocess.run(["bash", "-c", f"tar -tf {tar} | wc -l"], capture_output=True,
                             text=True, check=True).stdout.strip()
    print(f"layer: {os.path.getsize(tar) / 1e6:.0f} MB tar, {entries} entries, "
          f"{os.path.getsize(gz) / 1e6:.0f} MB gz, {os.path.getsize(zst) / 1e6:.0f} MB zst")

    def ours(layer):
        return f"rm -f {img}; {args.tool} ext4 build --out {img} {layer}"

    def loop(layer, flag):
        return (f"rm -f {img}; truncate -s 16G {img}; mkfs.ext4 -q -F {img}; "
                f"mount -o loop {img} {mnt}; tar -x {flag} -p --numeric-owner --xattrs "
                f"--xattrs-include='*' -f {layer} -C {mnt}; umount {mnt}; sync")

    cases = {
        "gzip -dc": f"gzip -dc {gz} > /dev/null",
        "zstd -dc": f"zstd -dc {zst} > /dev/null",
        "ours gz": ours(gz),
        "ours zst": ours(zst),
        "ours gz + sync": ours(gz) + "; sync",
        "loop-mount gz": loop(gz, "-z"),
        "loop-mount zst": loop(zst, "--zstd"),
        "tar -x + mkfs.ext4 -d gz": (
            f"rm -rf {tree} {img}; mkdir {tree}; tar -xzf {gz} -p --numeric-owner -C {tree}; "
            f"truncate -s 16G {img}; mkfs.ext4 -q -F -d {tree} {img}; rm -rf {tree}"),
    }
    only = [c for c in args.only.split(",") if c]
    results, peaks, cpu = {}, {}, {}
    for name, cmd in cases.items():
        if only and name not in only:
            continue
        runs = [timed(cmd) for _ in range(args.runs)]
        results[name] = statistics.median(r[0] for r in runs)
        peaks[name] = max(r[1] for r in runs)
        cpu[name] = statistics.median(r[2] for r in runs)
        print(f"{name:28s} {results[name]:7.2f} s   cpu {cpu[name]:6.2f} s   "
              f"peak RSS {peaks[name] / 1024:6.1f} MiB", flush=True)
    for p in (img,):
        if os.path.exists(p):
            os.unlink(p)
    shutil.rmtree(tree, ignore_errors=True)

    def ratio(a, b, target):
        if a in results and b in results:
            r = results[a] / results[b]
            verdict = "ok" if r <= target else "over target"
            print(f"{a} / {b}: {r:.2f} (target <= {target}) {verdict}; "
                  f"cpu time ratio {cpu[a] / cpu[b]:.2f}")

    print()
    ratio("ours gz", "gzip -dc", 1.1)
    ratio("ours zst", "zstd -dc", 2.0)
    ratio("ours gz", "loop-mount gz", 0.5)
    ratio("ours zst", "loop-mount zst", 0.5)
    ratio("ours gz", "tar -x + mkfs.ext4 -d gz", 0.5)
    for name in ("ours gz", "ours zst"):
        if name in peaks:
            mib = peaks[name] / 1024
            print(f"peak memory {name}: {mib:.1f} MiB (target < 64) "
                  f"{'ok' if mib < 64 else 'over target'}")


if __name__ == "__main__":
    main()
