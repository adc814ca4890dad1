#!/usr/bin/env python3
"""Times `boxhaven image pull` against `skopeo copy docker://... oci:DIR` of the same large image
from a local registry, in one run, and prints the medians, the ratio and peak memory.

Usage: run.py --boxhaven PATH [--work DIR] [--runs N] [--mirror URL]

The image (debootstrap --variant=minbase bookworm, one gzip layer) is built once under the work
folder and reused. Targets: ratio <= 1.0 and boxhaven's peak RSS under 64 MiB.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(argv):
    """Runs argv; returns (seconds, peak RSS in KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(argv), proc.stderr.read().decode()))
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--boxhaven", required=True)
    ap.add_argument("--work", default="/var/tmp/boxhaven-pull-bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--mirror", default="http://deb.debian.org/debian")
    args = ap.parse_args()
    work = args.work
    os.makedirs(work, exist_ok=True)

    rootfs = os.path.join(work, "rootfs")
    layout = os.path.join(work, "layout")
    if not os.path.exists(os.path.join(layout, "index.json")):
        if not os.path.exists(os.path.join(rootfs, "etc", "debian_version")):
            shutil.rmtree(rootfs, ignore_errors=True)
            subprocess.run(["debootstrap", "--variant=minbase", "bookworm", rootfs, args.mirror],
                           check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(layout, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make_image.py"), rootfs, layout,
                        "bench"], check=True)

    port = free_port()
    storage = os.path.join(work, "storage")
    shutil.rmtree(storage, ignore_errors=True)
    config = os.path.join(work, "registry.yml")
    with open(config, "w") as f:
        f.write("version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
                "    rootdirectory: %s\nhttp:\n  addr: 127.0.0.1:%d\n" % (storage, port))
    registry = subprocess.Popen(["docker-registry", "serve", config],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/v2/" % port, timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        ref = "127.0.0.1:%d/bench/minbase:bench" % port
        subprocess.run(["skopeo", "copy", "--quiet", "--preserve-digests",
                        "--dest-tls-verify=false", "oci:%s:bench" % layout, "docker://" + ref],
                       check=True)
        ours, theirs, peaks = [], [], []
        for i in range(args.runs):
            root = os.path.join(work, "root")
            out = os.path.join(work, "skopeo-out")
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(out, ignore_errors=True)
            t, rss = timed([args.boxhaven, "image", "pull", ref, "--root", root, "--insecure"])
            ours.append(t)
            peaks.append(rss)
            t, _ = timed(["skopeo", "copy", "--quiet", "--src-tls-verify=false",
                          "docker://" + ref, "oci:%s:bench" % out])
            theirs.append(t)
            print("run %d: boxhaven %.2fs (%.1f MiB peak), skopeo %.2fs"
                  % (i + 1, ours[-1], rss / 1024, theirs[-1]))
        a, b = statistics.median(ours), statistics.median(theirs)
        size = sum(os.path.getsize(os.path.join(layout, "blobs", "sha256", n))
                   for n in os.listdir(os.path.join(layout, "blobs", "sha256")))
        print("image: %.1f MiB compressed" % (size / 1048576))
        print("median boxhaven image pull: %.2fs" % a)
        print("median skopeo copy:         %.2fs" % b)
        print("ratio boxhaven/skopeo:      %.2f (target <= 1.0)" % (a / b))
        print("peak RSS of the pull:       %.1f MiB (target < 64 MiB)" % (max(peaks) / 1024))
    finally:
        registry.send_signal(signal.SIGTERM)
        registry.wait()
        shutil.rmtree(os.path.join(work, "root"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "skopeo-out"), ignore_errors=True)


if __name__ == "__main__":
    main()
