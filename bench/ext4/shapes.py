#!/usr/bin/env python3
"""Times the archive shapes that once cost quadratic time against GNU tar on the same input.

usage: bench/ext4/shapes.py [--runs N] [--dir DIR] [--tool PATH] [--only SHAPE,...]

Shapes (each a small archive built here):
  deep-N    one file under N nested directories, in one entry (N = 10k, 20k, 40k, 100k)
  chain-N   a file and N hard links, each to the one before (N = 5k, 10k, 20k)
  layers-N  an image whose manifest lists one small layer N times, built with
            `boxhaven ext4 from-image` (N = 5k, 10k); the same N layer files given to
            `boxhaven ext4 build` are the reference
For the first two the reference is `tar -x` into a fresh folder. Prints the median wall time of
each (target: under 1 s for every shape) and the ratio to its reference. No root needed.
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TARGET_SECONDS = 1.0


def timed(cmd):
    start = time.monotonic()
    ok = subprocess.run(["bash", "-c", cmd], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    return time.monotonic() - start, ok


def write_tar(path, members):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


def file_info(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1700000000
    return info, data


def deep_tar(path, depth):
    write_tar(path, [file_info("d/" * depth + "leaf", b"bottom")])


def chain_tar(path, links):
    members = [file_info("l0", b"x")]
    for i in range(1, links + 1):
        info = tarfile.TarInfo(f"l{i}")
        info.type = tarfile.LNKTYPE
        info.linkname = f"l{i - 1}"
        info.mtime = 1700000000
        members.append((info, None))
    write_tar(path, members)


def put_blob(blobs, data):
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(blobs, digest), "wb") as f:
        f.write(data)
    return {"digest": "sha256:" + digest, "size": len(data)}


def layered_store(root, layer_file, count):
    """An image store under root/images whose one manifest lists the layer `count` times."""
    images = os.path.join(root, "images")
    blobs = os.path.join(images, "content", "blobs", "sha256")
    os.makedirs(blobs, exist_ok=True)
    layer = dict(put_blob(blobs, open(layer_file, "rb").read()),
                 mediaType="application/vnd.oci.image.layer.v1.tar+gzip")
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)
    config = dict(put_blob(blobs, json.dumps(
        {"architecture": arch, "os": "linux", "rootfs": {"type": "layers", "diff_ids": []}},
        sort_keys=True).encode()), mediaType="application/vnd.oci.image.config.v1+json")
    manifest = dict(put_blob(blobs, json.dumps(
        {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
         "config": config, "layers": [layer] * count}).encode()),
        mediaType="application/vnd.oci.image.manifest.v1+json",
        platform={"architecture": arch, "os": "linux"})
    index = dict(put_blob(blobs, json.dumps(
        {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
         "manifests": [manifest]}).encode()), mediaType="application/vnd.oci.image.index.v1+json")
    with open(os.path.join(images, "state.json"), "w") as f:
        json.dump({"bench.local/layers:1": index}, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default="/var/tmp/boxhaven-bench-shapes")
    ap.add_argument("--tool", default=os.path.join(TOP, "build", "bin", "boxhaven"))
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    d = args.dir
    os.makedirs(d, exist_ok=True)
    img, ref = os.path.join(d, "shape.ext4"), os.path.join(d, "tar-x")
    only = [s for s in args.only.split(",") if s]

    cases = []  # (name, ours, reference name, reference)
    for depth in (10000, 20000, 40000, 100000):
        layer = os.path.join(d, f"deep-{depth}.tar")
        if not os.path.exists(layer):
            deep_tar(layer, depth)
        cases.append((f"deep-{depth}", f"rm -f {img}; {args.tool} ext4 build --out {img} {layer}",
                      "tar -x", f"rm -rf {ref}; mkdir {ref}; tar -xf {layer} -C {ref}"))
    for links in (5000, 10000, 20000):
        layer = os.path.join(d, f"chain-{links}.tar")
        if not os.path.exists(layer):
            chain_tar(layer, links)
        cases.append((f"chain-{links}",
                       f"rm -f {img}; {args.tool} ext4 build --out {img} {layer}",
                       "tar -x", f"rm -rf {ref}; mkdir {ref}; tar -xf {layer} -C {ref}"))
    small = os.path.join(d, "small.tar.gz")
    if not os.path.exists(small):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
            info, data = file_info("etc/motd", b"hello\n")
            tar.addfile(info, io.BytesIO(data))
        with open(small, "wb") as f:
            f.write(gzip.compress(raw.getvalue(), mtime=0))
    for count in (5000, 10000):
        root = os.path.join(d, f"store-{count}")
        if not os.path.exists(root):
            layered_store(root, small, count)
        # One word per layer, read from a file: the words together pass the length one
        # argument may have.
        listing = os.path.join(d, f"layers-{count}.txt")
        with open(listing, "w") as f:
            f.write((small + "\n") * count)
        cases.append((f"layers-{count}",
                      f"rm -f {img}; {args.tool} ext4 from-image bench.local/layers:1 "
                      f"--root {root} --out {img}",
                      "ext4 build",
                      f"rm -f {img}; mapfile -t layers < {listing}; "
                      f"{args.tool} ext4 build --out {img} \"${{layers[@]}}\""))

    over = 0
    for name, ours, ref_name, reference in cases:
        if only and not any(name.startswith(o) for o in only):
            continue
        runs = [timed(ours) for _ in range(args.runs)]
        if not all(ok for _, ok in runs):
            sys.exit(f"failed: {ours}")
        mine = statistics.median(t for t, _ in runs)
        refs = [timed(reference) for _ in range(args.runs)]
        theirs = statistics.median(t for t, _ in refs)
        ref_text = f"{ref_name} {theirs:6.2f} s" if all(ok for _, ok in refs) else \
            f"{ref_name} failed"
        verdict = "ok" if mine < TARGET_SECONDS else "over target"
        over += mine >= TARGET_SECONDS
        ratio = f"ratio {mine / theirs:5.2f}" if all(ok for _, ok in refs) else ""
        print(f"{name:14s} ours {mine:6.2f} s   {ref_text}   {ratio}   "
              f"(target < {TARGET_SECONDS:.0f} s) {verdict}", flush=True)
    for p in (img,):
        if os.path.exists(p):
            os.unlink(p)
    shutil.rmtree(ref, ignore_errors=True)
    sys.exit(1 if over else 0)


if __name__ == "__main__":
    main()
