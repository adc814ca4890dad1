#!/usr/bin/env python3
"""Packs a root filesystem folder as a one-layer (gzip) OCI image layout.

Usage: make_image.py ROOTFS LAYOUT TAG
"""
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys


def main():
    rootfs, layout, tag = sys.argv[1:4]
    blobs = os.path.join(layout, "blobs", "sha256")
    os.makedirs(blobs, exist_ok=True)
    tmp = os.path.join(layout, "layer.tmp")
    diff = hashlib.sha256()
    # tar streams through here so that the uncompressed digest and the gzip body come from one pass.
    tar = subprocess.Popen(["tar", "-C", rootfs, "--numeric-owner", "--xattrs", "-cf", "-", "."],
                           stdout=subprocess.PIPE)
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=6, mtime=0) as gz:
            while True:
                chunk = tar.stdout.read(1 << 20)
                if not chunk:
                    break
                diff.update(chunk)
                gz.write(chunk)
    if tar.wait() not in (0, 1):
        raise SystemExit("tar failed")
    layer = hashlib.sha256()
    with open(tmp, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            layer.update(chunk)
    layer_size = os.path.getsize(tmp)
    os.rename(tmp, os.path.join(blobs, layer.hexdigest()))

    def blob(data, media):
        digest = hashlib.sha256(data).hexdigest()
        with open(os.path.join(blobs, digest), "wb") as f:
            f.write(data)
        return {"mediaType": media, "digest": "sha256:" + digest, "size": len(data)}

    config = blob(json.dumps({
        "architecture": "amd64", "os": "linux",
        "config": {"Env": ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"], "Cmd": ["/bin/bash"]},
        "rootfs": {"type": "layers", "diff_ids": ["sha256:" + diff.hexdigest()]},
    }, sort_keys=True).encode(), "application/vnd.oci.image.config.v1+json")
    manifest = blob(json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": config,
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                    "digest": "sha256:" + layer.hexdigest(), "size": layer_size}],
    }, sort_keys=True).encode(), "application/vnd.oci.image.manifest.v1+json")
    manifest["annotations"] = {"org.opencontainers.image.ref.name": tag}
    with open(os.path.join(layout, "oci-layout"), "w") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)
    with open(os.path.join(layout, "index.json"), "w") as f:
        json.dump({"schemaVersion": 2, "manifests": [manifest]}, f)
    print("layer %s: %d bytes compressed" % (layer.hexdigest()[:12], layer_size))


if __name__ == "__main__":
    main()
