#!/usr/bin/env python3
"""Times the helper's "pull" (request written to reply read) of a large one-layer image against the
established route in the same run: `skopeo copy` to an OCI layout, `tar -x` of its layer and
`mkfs.ext4 -d` of the tree into a 16 GiB image without a journal (as the helper builds it). The
helper's pull is split where its build starts (the partial file appears, watched every
millisecond): before it, resolving, downloading and verifying the blobs into the image store;
after it, unpacking the layer into ext4 and publishing the file. Prints medians and the ratio;
target: helper <= 0.5 x the established route.

Usage: helper.py --helper PATH --layers DIR --fixture-cache DIR [--work DIR]
                 [--runs N]
DIR of --layers holds layer.tar and layer.tar.gz (bench/ext4/make_layer.sh).
"""
import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import glob
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CAPACITY = 16 << 30


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return "sha256:" + h.hexdigest()


def make_layout(layers, layout):
    """A one-layer OCI layout from layer.tar.gz (diff id from layer.tar), built once."""
    if os.path.exists(os.path.join(layout, "index.json")):
        return
    shutil.rmtree(layout, ignore_errors=True)
    blobs = os.path.join(layout, "blobs", "sha256")
    os.makedirs(blobs)

    def blob(data, media):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        with open(os.path.join(blobs, digest[7:]), "wb") as f:
            f.write(data)
        return {"mediaType": media, "digest": digest, "size": len(data)}

    gz = os.path.join(layers, "layer.tar.gz")
    layer_digest = sha256_file(gz)
    shutil.copyfile(gz, os.path.join(blobs, layer_digest[7:]))
    layer = {"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": layer_digest,
             "size": os.path.getsize(gz)}
    config = blob(json.dumps({
        "architecture": "amd64" if os.uname().machine == "x86_64" else "arm64", "os": "linux",
        "config": {"Cmd": ["/bin/bash"]},
        "rootfs": {"type": "layers",
                   "diff_ids": [sha256_file(os.path.join(layers, "layer.tar"))]},
    }, sort_keys=True).encode(), "application/vnd.oci.image.config.v1+json")
    manifest = blob(json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": config, "layers": [layer]}, sort_keys=True).encode(),
        "application/vnd.oci.image.manifest.v1+json")
    manifest["annotations"] = {"org.opencontainers.image.ref.name": "bench"}
    with open(os.path.join(layout, "oci-layout"), "w") as f:
        json.dump({"imageLayoutVersion": "1.0.0"}, f)
    with open(os.path.join(layout, "index.json"), "w") as f:
        json.dump({"schemaVersion": 2, "manifests": [manifest]}, f)


def timed(argv, env=None):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(argv), proc.stderr.read().decode()))
    return elapsed, usage.ru_utime + usage.ru_stime


def helper_pull(helper, root, ref, env):
    """Seconds from writing the pull request to reading its reply, seconds until the build
    started, and the helper's CPU time."""
    build_started = []
    done = threading.Event()

    def watch():
        pattern = os.path.join(root, "rootfs", "*", "rootfs.partial.ext4")
        while not done.is_set():
            if glob.glob(pattern):
                build_started.append(time.monotonic())
                return
            time.sleep(0.001)

    proc = subprocess.Popen([helper, "--root", root, "--kernel", os.path.join(root, "vmlinux"),
                             "--initfs", "localhost/initfs:bench"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    request = json.dumps({"id": 1, "op": "pull", "image": ref}) + "\n"
    watcher = threading.Thread(target=watch)
    watcher.start()
    start = time.monotonic()
    proc.stdin.write(request.encode())
    proc.stdin.flush()
    reply = json.loads(proc.stdout.readline())
    elapsed = time.monotonic() - start
    done.set()
    watcher.join()
    proc.stdin.close()
    _, _, usage = os.wait4(proc.pid, 0)
    if not reply.get("ok"):
        raise SystemExit("helper pull failed: %s" % reply)
    fetched = build_started[0] - start if build_started else float("nan")
    return elapsed, fetched, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--layers", required=True)
    ap.add_argument("--fixture-cache", required=True)
    ap.add_argument("--work", default="/var/tmp/boxhaven-helper-pull-bench")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    work = args.work
    os.makedirs(work, exist_ok=True)
    layout = os.path.join(work, "layout")
    make_layout(args.layers, layout)

    # The test registry over HTTPS with a CA of its own; the bench image is pushed into it.
    registry_dir = os.path.join(work, "registry")
    shutil.rmtree(registry_dir, ignore_errors=True)
    fixture = subprocess.Popen(
        [sys.executable, os.path.join(TOP, "tests/fixtures/registry/registry_fixture.py"),
         "--mode", "https", "--workdir", registry_dir, "--cache", args.fixture_cache],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ready = json.loads(fixture.stdout.readline())
        ref = "%s/bench/minbase:bench" % ready["host"]
        subprocess.run(["skopeo", "copy", "--quiet", "--preserve-digests",
                        "--dest-tls-verify=false", "oci:%s:bench" % layout, "docker://" + ref],
                       check=True)
        certs = os.path.join(work, "certs")
        os.makedirs(certs, exist_ok=True)
        shutil.copyfile(ready["ca"], os.path.join(certs, "ca.crt"))
        env = dict(os.environ, SSL_CERT_FILE=ready["ca"])

        rows = []
        for run in range(args.runs):
            scratch = os.path.join(work, "scratch")
            shutil.rmtree(scratch, ignore_errors=True)
            os.makedirs(scratch)
            row = {}
            row["helper"], row["fetch"], row["helper_cpu"] = helper_pull(
                args.helper, os.path.join(scratch, "helper-root"), ref, env)
            row["unpack"] = row["helper"] - row["fetch"]
            oci = os.path.join(scratch, "oci")
            row["skopeo"], _ = timed(["skopeo", "copy", "--quiet", "--src-cert-dir", certs,
                                      "docker://" + ref, "oci:%s:bench" % oci])
            blobs = os.path.join(oci, "blobs", "sha256")
            biggest = max(os.listdir(blobs), key=lambda n: os.path.getsize(os.path.join(blobs, n)))
            tree = os.path.join(scratch, "tree")
            os.makedirs(tree)
            row["tar"], _ = timed(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*",
                                   "-xzf", os.path.join(blobs, biggest), "-C", tree])
            row["mkfs"], _ = timed(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "^has_journal",
                                    "-d", tree, os.path.join(scratch, "mkfs.ext4"),
                                    str(CAPACITY // 4096)])
            row["route"] = row["skopeo"] + row["tar"] + row["mkfs"]
            rows.append(row)
            print("run %d: helper pull %.2fs (cpu %.2fs): fetch+verify %.2fs, then unpack "
                  "%.2fs | skopeo %.2fs + tar %.2fs + mkfs %.2fs = %.2fs"
                  % (run + 1, row["helper"], row["helper_cpu"], row["fetch"], row["unpack"],
                     row["skopeo"], row["tar"], row["mkfs"], row["route"]), flush=True)
            shutil.rmtree(scratch, ignore_errors=True)

        med = {k: statistics.median(r[k] for r in rows) for k in rows[0]}
        size = os.path.getsize(os.path.join(args.layers, "layer.tar.gz"))
        raw = os.path.getsize(os.path.join(args.layers, "layer.tar"))
        print("image: one gzip layer, %.1f MiB compressed, %.1f MiB of tar" %
              (size / 1048576, raw / 1048576))
        print("median helper pull (request to reply): %.2fs" % med["helper"])
        print("  resolve, download and verify into the store: %.2fs; then unpack into ext4 "
              "and publish: %.2fs (one after the other)" % (med["fetch"], med["unpack"]))
        print("median established route: %.2fs (skopeo copy %.2fs, tar -x %.2fs, "
              "mkfs.ext4 -d %.2fs)" % (med["route"], med["skopeo"], med["tar"], med["mkfs"]))
        print("ratio helper/route: %.2f (target <= 0.5)" % (med["helper"] / med["route"]))
    finally:
        fixture.stdin.close()
        fixture.wait()
        shutil.rmtree(os.path.join(work, "scratch"), ignore_errors=True)


if __name__ == "__main__":
    main()
