#!/usr/bin/env python3
"""Compares a mounted image with what GNU tar extracts from the same layers.

usage: compare_tree.py MOUNTPOINT LAYER...

Layers are applied in order: a layer's whiteouts delete from what the earlier layers made, then
GNU tar extracts the layer (owners, modes and all extended attributes kept). Devices, FIFOs and
sockets are dropped from the reference, as images leave them out. Prints every difference and
exits 1 when there is one.
"""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile


def members(layer):
    with open(layer, "rb") as f:
        magic = f.read(4)
    if magic == b"\x28\xb5\x2f\xfd":
        data = subprocess.run(["zstd", "-dc", layer], capture_output=True, check=True).stdout
        import io
        tar = tarfile.open(fileobj=io.BytesIO(data), mode="r:", encoding="utf-8",
                           errors="surrogateescape")
    else:
        tar = tarfile.open(layer, mode="r:*", encoding="utf-8", errors="surrogateescape")
    with tar:
        return [m.name for m in tar.getmembers()]


def norm(name):
    parts = []
    for p in name.split("/"):
        if p in ("", "."):
            continue
        if p == "..":
            parts.pop()
        else:
            parts.append(p)
    return "/".join(parts)


def remove(path):
    if os.path.islink(path) or not os.path.isdir(path):
        if os.path.lexists(path):
            os.unlink(path)
    else:
        shutil.rmtree(path)


def apply_layer(ref, layer):
    """Returns whether the layer has an entry for the root itself."""
    has_root = False
    for name in members(layer):
        rel = norm(name)
        has_root = has_root or rel == ""
        parent, _, base = rel.rpartition("/")
        if not base.startswith(".wh."):
            continue
        pdir = os.path.join(ref, parent)
        if not os.path.isdir(pdir):
            continue
        # Deleting changes the directory's time; the layer did not, so keep it.
        times = os.lstat(pdir)
        if base == ".wh..wh..opq":
            if os.path.isdir(pdir) and not os.path.islink(pdir):
                for child in os.listdir(pdir):
                    remove(os.path.join(pdir, child))
        else:
            remove(os.path.join(pdir, base[4:]))
        os.utime(pdir, ns=(times.st_atime_ns, times.st_mtime_ns))
    subprocess.run(["tar", "-x", "-p", "--same-owner", "--numeric-owner", "--xattrs",
                    "--xattrs-include=*", "--exclude=.wh.*", "-f", layer, "-C", ref], check=True,
                   stderr=subprocess.DEVNULL)
    return has_root


def describe(root, rel):
    path = os.path.join(root, rel) if rel else root
    st = os.lstat(path)
    d = {"mode": oct(st.st_mode), "uid": st.st_uid, "gid": st.st_gid,
         "mtime": int(st.st_mtime), "nlink": st.st_nlink if not stat.S_ISDIR(st.st_mode) else None}
    if stat.S_ISREG(st.st_mode):
        d["size"] = st.st_size
        with open(path, "rb") as f:
            d["sha256"] = hashlib.sha256(f.read()).hexdigest()
    elif stat.S_ISLNK(st.st_mode):
        d["target"] = os.readlink(path)
    xattrs = {}
    for name in os.listxattr(path, follow_symlinks=False):
        xattrs[name] = os.getxattr(path, name, follow_symlinks=False).hex()
    d["xattrs"] = xattrs
    return d, (st.st_dev, st.st_ino)


def walk(root, skip_lost_found):
    result, inodes = {}, {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        rel_dir = "" if rel_dir == "." else rel_dir
        if skip_lost_found and rel_dir == "":
            dirnames[:] = [d for d in dirnames if d != "lost+found"]
        for name in dirnames + filenames:
            rel = os.path.join(rel_dir, name)
            d, ino = describe(root, rel)
            result[rel] = d
            if not stat.S_ISDIR(os.lstat(os.path.join(root, rel)).st_mode):
                inodes.setdefault(ino, []).append(rel)
    result["."] = describe(root, "")[0]
    groups = sorted(sorted(v) for v in inodes.values() if len(v) > 1)
    return result, groups


def main():
    mount, layers = sys.argv[1], sys.argv[2:]
    ref = tempfile.mkdtemp(prefix="ext4-ref-")
    try:
        has_root = False
        for layer in layers:
            has_root = apply_layer(ref, layer) or has_root
        for dirpath, dirnames, filenames in os.walk(ref):
            dir_stat = os.lstat(dirpath)
            removed = False
            for name in dirnames + filenames:
                p = os.path.join(dirpath, name)
                m = os.lstat(p).st_mode
                if stat.S_ISCHR(m) or stat.S_ISBLK(m) or stat.S_ISFIFO(m) or stat.S_ISSOCK(m):
                    os.unlink(p)
                    removed = True
            if removed:  # keep the directory's time as tar left it
                os.utime(dirpath, ns=(dir_stat.st_atime_ns, dir_stat.st_mtime_ns))
        want, want_links = walk(ref, False)
        got, got_links = walk(mount, True)
    finally:
        shutil.rmtree(ref)
    if not has_root:  # nothing in the layers says what the root should be
        want.pop(".")
        got.pop(".")
    diffs = []
    for path in sorted(set(want) | set(got)):
        if path not in got:
            diffs.append(f"missing in image: {path}")
        elif path not in want:
            diffs.append(f"not in tar's tree: {path}")
        elif want[path] != got[path]:
            diffs.append(f"{path}: tar {want[path]} image {got[path]}")
    if want_links != got_links:
        diffs.append(f"hard links: tar {want_links} image {got_links}")
    for d in diffs:
        print(d)
    print(f"compared {len(want)} entries, {len(diffs)} differences")
    sys.exit(1 if diffs else 0)


if __name__ == "__main__":
    main()
