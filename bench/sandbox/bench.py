#!/usr/bin/env python3
"""Sandboxes through the helper, each figure against an established tool in the same run:

  create   "create" request written to its reply read (median over --runs creates, each destroyed
           after), against `crun run --detach` of the same busybox root filesystem with the same
           init process (`sleep infinity`), each deleted after. Target <= 1.0x and <= 50 ms.
  exec     "exec" of `true` in a running sandbox, request to reply, against `crun exec` of `true`
           in a running crun container. Target <= 0.33x and <= 10 ms.
  stream   "exec" of `head -c 1073741824 /dev/zero` until the reply is read by this client (every
           byte arrives as base64 in event lines first), against
           `head -c 1G /dev/zero | base64 -w0 > /dev/null`. Target <= 2x. "stream-dd" is the same
           with `dd bs=1048576` as the producer (busybox head writes in small pieces).
  memory   PSS (smaps_rollup) of the helper and every process below it (the machines' agents and
           their containers' processes) with 5 idle sandboxes, divided by 5. Target < 16 MiB.

The images (Debian's busybox-static with every applet, and the init image with the guest agent)
are pushed to the registry fixture on the host's loopback and pulled first; then the script moves
into a network namespace of its own, so the helper's NAT network never touches the host's.
Needs root. Usage: run.sh [--runs N] [--only create,exec,stream,memory]
"""
import argparse
import ctypes
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
CLONE_NEWNET = 0x40000000
GIB = 1 << 30
F_SETPIPE_SZ = 1031


class Helper:
    """The helper as a child process; requests go in as lines, lines come out."""

    def __init__(self, binary, root, kernel, initfs, log, env=None):
        with open(log, "a") as err:
            self.proc = subprocess.Popen(
                [binary, "--root", root, "--kernel", kernel, "--initfs", initfs],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env, bufsize=0)
        self.fd = self.proc.stdout.fileno()
        self.buffer = b""
        self.next_id = 1

    def send(self, request):
        request = dict(request, id=self.next_id)
        self.next_id += 1
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        return request["id"]

    def line(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.fd, 1 << 20)
            if not chunk:
                raise RuntimeError("the helper closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, request):
        id = self.send(request)
        while True:
            reply = self.line()
            if reply.get("id") == id and "event" not in reply:
                if not reply.get("ok"):
                    raise RuntimeError(f"{request['op']} failed: {reply}")
                return reply

    def drain_until_reply(self):
        """Reads every line up to the first reply, looking only for the reply's "ok" key: the
        events' base64 data holds no quotes, so the key is found only in a reply. Reads into one
        buffer (and from a 1 MiB pipe), so this client costs little next to the helper. Returns the
        number of bytes read and the reply."""
        try:
            fcntl.fcntl(self.fd, F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        total = len(self.buffer)
        kept = bytes(self.buffer)
        self.buffer = b""
        at = kept.find(b'"ok"')
        while at < 0:
            # Keep a short tail in case the key is split between reads.
            tail = kept[-8:]
            buffer[:len(tail)] = tail
            n = os.readinto(self.fd, view[len(tail):]) if hasattr(os, "readinto") else \
                self.proc.stdout.readinto(view[len(tail):])
            if not n:
                raise RuntimeError("the helper closed its output")
            total += n
            end = len(tail) + n
            at = buffer.find(b'"ok"', 0, end)
            kept = bytes(view[:end]) if at >= 0 else bytes(view[max(0, end - 8):end])
        start = kept.rfind(b"\n", 0, at) + 1
        while kept.find(b"\n", at) < 0:
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                raise RuntimeError("the helper closed its output")
            total += len(chunk)
            kept += chunk
        end = kept.find(b"\n", at)
        self.buffer = kept[end + 1:]
        return total, json.loads(kept[start:end])

    def close(self):
        try:
            self.call({"op": "shutdown"})
        except Exception:
            pass
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ms(seconds):
    return f"{seconds * 1000:8.2f} ms"


def report(name, ours, anchor_name, anchor, unit=ms, target=""):
    print(f"{name:<9} helper {unit(ours)}", end="")
    if anchor is not None:
        print(f"   {anchor_name} {unit(anchor)}   ratio {ours / anchor:6.2f}x", end="")
    print(f"   {target}", flush=True)


def unshare_net():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def busybox_rootfs(layout, target):
    """The image's one layer, unpacked: the same files the helper's disk holds."""
    with open(os.path.join(layout, "index.json")) as f:
        index = json.load(f)
    blob = lambda d: os.path.join(layout, "blobs", *d.split(":"))  # noqa: E731
    manifest = index["manifests"][0]
    with open(blob(manifest["digest"])) as f:
        manifest = json.load(f)
    if "manifests" in manifest:
        with open(blob(manifest["manifests"][0]["digest"])) as f:
            manifest = json.load(f)
    os.makedirs(target)
    for layer in manifest["layers"]:
        with tarfile.open(blob(layer["digest"])) as tar:
            tar.extractall(target)


class Crun:
    """crun on a bundle of the busybox root filesystem, with its state under the work folder.

    crun refuses hosts whose cgroup v2 hierarchy sits beside v1 with a controller in it ("cgroups
    in hybrid mode not supported"), as on these machines; so crun runs from a worker in a mount
    namespace of its own without the v2 mount, which times each crun command itself."""

    def __init__(self, work, rootfs):
        self.bundle = os.path.join(work, "bundle")
        self.state = os.path.join(work, "crun-state")
        os.makedirs(self.bundle)
        os.symlink(rootfs, os.path.join(self.bundle, "rootfs"))
        subprocess.run(["crun", "spec"], cwd=self.bundle, check=True)
        with open(os.path.join(self.bundle, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["sleep", "infinity"]
        spec["process"]["env"] = ["PATH=/bin:/sbin:/usr/bin:/usr/sbin"]
        spec["hostname"] = "corvex"
        with open(os.path.join(self.bundle, "config.json"), "w") as f:
            json.dump(spec, f)
        self.count = 0
        self.worker = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", sys.executable, os.path.abspath(__file__),
             "--crun-worker", self.bundle, self.state],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def command(self, *words):
        self.worker.stdin.write(" ".join(words) + "\n")
        answer = self.worker.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError(f"crun {' '.join(words)}: {answer or 'the worker ended'}")
        return float(answer)

    def run(self):
        self.count += 1
        name = f"bench{os.getpid()}-{self.count}"
        return name, self.command("run", name)

    def exec(self, name):
        return self.command("exec", name)

    def delete(self, name):
        self.command("delete", name)

    def close(self):
        for name in subprocess.run(["crun", "--root", self.state, "list", "-q"], capture_output=True,
                                   text=True).stdout.split():
            self.command("delete", name)
        self.worker.stdin.close()
        self.worker.wait(timeout=60)


def crun_worker(bundle, state):
    with open("/proc/self/mountinfo") as f:
        if any(" /sys/fs/cgroup/unified " in line for line in f):
            subprocess.run(["umount", "/sys/fs/cgroup/unified"], check=True)
    commands = {"run": lambda name: ["run", "--detach", "--bundle", bundle, name],
                "exec": lambda name: ["exec", name, "true"],
                "delete": lambda name: ["delete", "--force", name]}
    # A detached container keeps crun's stderr open: errors go to a file, never to a pipe.
    with tempfile.TemporaryFile("w+") as errors:
        for line in sys.stdin:
            verb, name = line.split()
            argv = ["crun", "--root", state, *commands[verb](name)]
            errors.seek(0)
            errors.truncate()
            start = time.perf_counter()
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
            seconds = time.perf_counter() - start
            errors.seek(0)
            print(f"error {errors.read().strip()!r}" if done.returncode else seconds, flush=True)


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        parents[int(name)] = int(stat[stat.rfind(")") + 2:].split()[1])
    found = []
    for child in parents:
        up = parents[child]
        while up > 1:
            if up == pid:
                found.append(child)
                break
            up = parents.get(up, 0)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--stream-runs", type=int, default=3)
    ap.add_argument("--only", default="create,exec,stream,memory")
    ap.add_argument("--crun-worker", nargs=2, metavar=("BUNDLE", "STATE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.crun_worker:
        crun_worker(*args.crun_worker)
        return
    only = set(args.only.split(","))
    if os.geteuid() != 0:
        sys.exit("the sandbox benchmark needs root (machines, loop devices, namespaces)")
    have_crun = shutil.which("crun") is not None
    if not have_crun:
        print("crun is not installed (bash scripts/install-deps.sh "
              "scripts/deps/optional/bench-fuzz.txt): figures without their anchors")

    binary = os.path.join(args.build, "bin", "corvex-sandbox-helper")
    work = tempfile.mkdtemp(prefix="corvex-sandbench-")
    registry = None
    crun = None
    try:
        # The registry fixture over HTTPS on the host's loopback, with both images pushed to it.
        registry = subprocess.Popen(
            [sys.executable, os.path.join(TOP, "tests/fixtures/registry/registry_fixture.py"),
             "--mode", "https", "--workdir", os.path.join(work, "registry"),
             "--cache", os.path.join(args.build, "registry-fixture-cache")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready = json.loads(registry.stdout.readline())
        host = ready["host"]
        image, initfs = f"{host}/bench/busybox:latest", f"{host}/bench/initfs:latest"
        cache = os.path.join(args.build, "pull-test-images")
        subprocess.run([sys.executable, os.path.join(TOP, "tests/e2e_pull/push_image.py"), "busybox",
                        cache, host, "bench/busybox:latest"], check=True, stdout=subprocess.DEVNULL)
        layout = os.path.join(work, "initfs")
        subprocess.run([os.path.join(args.build, "bin", "boxhaven"), "initfs", "build", "--oci-layout",
                        layout, "--tag", "latest"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["skopeo", "copy", "--quiet", "--dest-tls-verify=false", f"oci:{layout}:latest",
                        f"docker://{initfs}"], check=True)
        root, kernel = os.path.join(work, "root"), os.path.join(work, "vmlinux")
        with open(kernel, "w") as f:
            f.write("a kernel file the local machine backend only checks")
        env = dict(os.environ, SSL_CERT_FILE=ready["ca"])
        log = os.path.join(work, "helper.log")
        helper = Helper(binary, root, kernel, initfs, log, env)
        for reference in (image, initfs):
            helper.call({"op": "pull", "image": reference})
        helper.close()
        registry.stdin.close()
        registry.wait(timeout=60)
        registry = None

        unshare_net()
        if have_crun:
            rootfs = os.path.join(work, "rootfs")
            busybox_rootfs(os.path.join(cache, "busybox"), rootfs)
            crun = Crun(work, rootfs)
        helper = Helper(binary, root, kernel, initfs, log)
        create = lambda name: {"op": "create", "sandbox": name, "image": image}  # noqa: E731
        # A first create opens the manager, its network and the init filesystem's device.
        helper.call(create("warm"))
        print(f"helper {binary}, {args.runs} runs per figure, median", flush=True)

        if "create" in only:
            ours, theirs = [], []
            for i in range(args.runs):
                ours.append(timed(lambda: helper.call(create(f"c{i}"))))
                helper.call({"op": "destroy", "sandbox": f"c{i}"})
                if crun:
                    name, seconds = crun.run()
                    theirs.append(seconds)
                    crun.delete(name)
            report("create", statistics.median(ours), "crun run -d",
                   statistics.median(theirs) if theirs else None, target="(target <= 1.0x, <= 50 ms)")

        if "exec" in only:
            ours, theirs = [], []
            name = crun.run()[0] if crun else None
            for _ in range(args.runs):
                ours.append(timed(lambda: helper.call({"op": "exec", "sandbox": "warm", "argv": ["true"]})))
                if crun:
                    theirs.append(crun.exec(name))
            if crun:
                crun.delete(name)
            report("exec", statistics.median(ours), "crun exec", statistics.median(theirs) if theirs else None,
                   target="(target <= 0.33x, <= 10 ms)")

        if "stream" in only:
            # busybox head writes small pieces into its stdout socket; dd with 1 MiB blocks shows
            # the relay with a producer that costs little.
            producers = {"stream": ["head", "-c", str(GIB), "/dev/zero"],
                         "stream-dd": ["dd", "if=/dev/zero", "bs=1048576", f"count={GIB >> 20}"]}
            anchor = []
            for _ in range(args.stream_runs):
                anchor.append(timed(lambda: subprocess.run(
                    "head -c 1G /dev/zero | base64 -w0 > /dev/null", shell=True, check=True)))
            for name, argv in producers.items():
                ours = []
                for _ in range(args.stream_runs):
                    start = time.perf_counter()
                    helper.send({"op": "exec", "sandbox": "warm", "argv": argv})
                    total, reply = helper.drain_until_reply()
                    ours.append(time.perf_counter() - start)
                    if reply.get("exit_code") != 0 or total < GIB * 4 // 3:
                        raise RuntimeError(f"stream exec: {reply}, {total} bytes read")
                report(name, statistics.median(ours), "head|base64", statistics.median(anchor),
                       target=f"(target <= 2x; {GIB * 4 / 3 / statistics.median(ours) / 1e6:.0f} MB/s of "
                              f"base64 read; {' '.join(argv)})")

        if "memory" in only:
            helper.call({"op": "destroy", "sandbox": "warm"})
            time.sleep(1)
            base = pss_kib(helper.proc.pid) + sum(pss_kib(p) for p in descendants(helper.proc.pid))
            for i in range(5):
                helper.call(create(f"m{i}"))
            time.sleep(2)
            processes = descendants(helper.proc.pid)
            helper_kib = pss_kib(helper.proc.pid)
            machines_kib = sum(pss_kib(p) for p in processes)
            total = helper_kib + machines_kib
            print(f"memory   helper {helper_kib / 1024:.1f} MiB (with no sandbox: everything "
                  f"{base / 1024:.1f} MiB), {len(processes)} processes below it {machines_kib / 1024:.1f} MiB; "
                  f"per idle sandbox {total / 5 / 1024:.2f} MiB (increase per sandbox "
                  f"{(total - base) / 5 / 1024:.2f} MiB)   (target < 16 MiB)", flush=True)
        helper.close()
    finally:
        if crun is not None:
            crun.close()
        if registry is not None:
            registry.stdin.close()
            registry.wait(timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
