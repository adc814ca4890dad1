#!/usr/bin/env python3
"""Builds one extra test image as an OCI layout and pushes it to a running test registry.

Usage: push_image.py KIND CACHE HOST NAME

KIND:
  big     one gzip layer holding four 64 MiB files of a repeated random block (3 MiB
          compressed), so that unpacking takes a while and downloading does not
  big2    the same shape with other bytes, and /etc/variant holding "2"
  broken  one layer whose media type says tar+gzip and whose bytes are gzip but not a tar
          archive; its digest is right, so only unpacking can find the fault
  busybox a small distribution for sandboxes: the installed static busybox with every applet
          linked in /bin, /etc/passwd and /etc/group, the usual empty folders, PATH set
The layout is built once under CACHE/KIND (reused by later runs) and pushed to HOST/NAME
(repository:tag) with skopeo.
"""
import fcntl
import gzip
import hashlib
import io
import json
import os
import random
import subprocess
import sys
import tarfile

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER_GZIP = "application/vnd.oci.image.layer.v1.tar+gzip"
BIG_FILES = 4
BIG_FILE_SIZE = 64 * 1024 * 1024


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def big_layer(seed=7, variant=None):
    rng = random.Random(seed)
    block = bytes(rng.getrandbits(8) for _ in range(16384))
    raw = io.BytesIO()
    # gzip level 1 still finds the repeats, which lie well inside its 32 KiB window.
    with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=1, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
            for name in ("big", "etc"):
                info = tarfile.TarInfo(name)
                info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1700000000
                tar.addfile(info)
            passwd = b"root:x:0:0:root:/root:/bin/sh\n"
            info = tarfile.TarInfo("etc/passwd")
            info.size, info.mode, info.mtime = len(passwd), 0o644, 1700000000
            tar.addfile(info, io.BytesIO(passwd))
            if variant is not None:
                info = tarfile.TarInfo("etc/variant")
                info.size, info.mode, info.mtime = len(variant), 0o644, 1700000000
                tar.addfile(info, io.BytesIO(variant))
            chunk = block * (BIG_FILE_SIZE // len(block))
            for i in range(BIG_FILES):
                info = tarfile.TarInfo("big/part%d" % i)
                info.size, info.mode, info.mtime = len(chunk), 0o644, 1700000000
                tar.addfile(info, io.BytesIO(chunk))
    data = raw.getvalue()
    return data, None


def broken_layer():
    data = gzip.compress(b"this is not a tar archive\n" * 4096, mtime=0)
    return data, sha(b"this is not a tar archive\n" * 4096)


def busybox_layer():
    binary = "/bin/busybox"
    applets = subprocess.run([binary, "--list"], check=True, capture_output=True,
                             text=True).stdout.split()
    raw = io.BytesIO()
    with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w|", format=tarfile.PAX_FORMAT) as tar:
            for name, mode in (("bin", 0o755), ("etc", 0o755), ("proc", 0o555), ("sys", 0o555),
                               ("dev", 0o755), ("tmp", 0o1777), ("root", 0o700), ("mnt", 0o755),
                               ("run", 0o755), ("var", 0o755)):
                info = tarfile.TarInfo(name)
                info.type, info.mode, info.mtime = tarfile.DIRTYPE, mode, 1700000000
                tar.addfile(info)
            for name, text in (("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n"
                                              b"nobody:x:65534:65534:nobody:/:/bin/false\n"),
                               ("etc/group", b"root:x:0:\nnogroup:x:65534:\n")):
                info = tarfile.TarInfo(name)
                info.size, info.mode, info.mtime = len(text), 0o644, 1700000000
                tar.addfile(info, io.BytesIO(text))
            with open(binary, "rb") as f:
                data = f.read()
            info = tarfile.TarInfo("bin/busybox")
            info.size, info.mode, info.mtime = len(data), 0o755, 1700000000
            tar.addfile(info, io.BytesIO(data))
            # "busybox --list" names busybox itself: linking it would replace the binary.
            for applet in sorted(set(applets) - {"busybox"}):
                info = tarfile.TarInfo("bin/" + applet)
                info.type, info.linkname, info.mode, info.mtime = tarfile.SYMTYPE, "busybox", 0o777, 1700000000
                tar.addfile(info)
    return raw.getvalue(), None


def host_architecture():
    machine = os.uname().machine
    return {"x86_64": "amd64", "aarch64": "arm64"}.get(machine, machine)


def build(path, kind):
    if kind == "busybox":
        layer, diff_id = busybox_layer()
    elif kind == "big":
        layer, diff_id = big_layer()
    elif kind == "big2":
        layer, diff_id = big_layer(8, b"2\n")
    else:
        layer, diff_id = broken_layer()
    blobs = os.path.join(path, "blobs", "sha256")
    os.makedirs(blobs, exist_ok=True)

    def blob(data, media_type):
        digest = sha(data)
        with open(os.path.join(blobs, digest[7:]), "wb") as f:
            f.write(data)
        return {"mediaType": media_type, "digest": digest, "size": len(data)}

    if diff_id is None:
        diff_id = sha(gzip.decompress(layer))
    layer_desc = blob(layer, OCI_LAYER_GZIP)
    runtime = {"Cmd": ["/bin/sh"]}
    if kind == "busybox":
        runtime = {"Cmd": ["/bin/sh"], "Env": ["PATH=/usr/sbin:/usr/bin:/sbin:/bin"], "WorkingDir": "/"}
    config = {"architecture": host_architecture() if kind == "busybox" else "amd64", "os": "linux",
              "config": runtime, "rootfs": {"type": "layers", "diff_ids": [diff_id]}}
    config_desc = blob(json.dumps(config, sort_keys=True).encode(), OCI_CONFIG)
    manifest = {"schemaVersion": 2, "mediaType": OCI_MANIFEST, "config": config_desc,
                "layers": [layer_desc]}
    manifest_desc = blob(json.dumps(manifest, sort_keys=True).encode(), OCI_MANIFEST)
    manifest_desc["annotations"] = {"org.opencontainers.image.ref.name": kind}
    with open(os.path.join(path, "oci-layout"), "w") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)
    with open(os.path.join(path, "index.json"), "w") as f:
        json.dump({"schemaVersion": 2, "mediaType": OCI_INDEX, "manifests": [manifest_desc]}, f)


def main():
    kind, cache, host, name = sys.argv[1:5]
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, kind)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(path, "index.json")):
            subprocess.run(["rm", "-rf", path], check=True)
            build(path + ".tmp", kind)
            os.rename(path + ".tmp", path)
    subprocess.run(["skopeo", "copy", "--quiet", "--preserve-digests", "--dest-tls-verify=false",
                    "oci:%s:%s" % (path, kind), "docker://%s/%s" % (host, name)],
                   check=True)


if __name__ == "__main__":
    main()
