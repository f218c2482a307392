#!/usr/bin/env bash
# Incremental recursion against one whole list: a tree of FILES empty files
# in DIRS directories, copied locally and pushed over the stand-in remote
# shell, each with and without incremental recursion. Reports the peak RSS
# of the sender, the generator and the receiver (their VmHWM, sampled until
# they exit), the time until the first file exists in the destination, and
# the total wall time. With REPEATS above 1 the four runs alternate that
# many times and a summary gives the median total of each.
#   bench/increc_bench.sh [BUILD_DIR] [FILES] [DIRS] [REPEATS]
#   (default: build 1000000 10000 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
files=${2:-1000000}
dirs=${3:-10000}
repeats=${4:-1}

work=$(mktemp -d "${TMPDIR:-/tmp}/increc-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/src" "$files" "$dirs" <<'PY'
import os, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per_dir = files // dirs
for d in range(dirs):
    p = os.path.join(root, "d%05d" % d)
    os.makedirs(p)
    for i in range(per_dir):
        open(os.path.join(p, "f%07d" % (d * per_dir + i)), "w").close()
PY

python3 - "$build/tovel" "$PWD/tests/support/fake-rsh" "$work" "$repeats" <<'PY'
import os, statistics, subprocess, sys, time

tovel, rsh, work, repeats = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
first = os.path.join("d00000", "f0000000")

def hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None

def tovel_children(pid):
    out = []
    try:
        for c in open("/proc/%d/task/%d/children" % (pid, pid)).read().split():
            out.append(int(c))
    except OSError:
        pass
    return out

def run(name, args, dest):
    start = time.monotonic()
    p = subprocess.Popen([tovel] + args, stdout=subprocess.DEVNULL)
    peak = {}
    first_at = None
    while p.poll() is None:
        # client -> (remote shell ->) server generator -> receiver
        tree = [p.pid]
        i = 0
        while i < len(tree):
            tree.extend(tovel_children(tree[i]))
            i += 1
        for pid in tree:
            try:
                exe = os.readlink("/proc/%d/exe" % pid)
            except OSError:
                continue
            if os.path.basename(exe) != "tovel":
                continue
            kb = hwm_kb(pid)
            if kb is not None:
                peak[pid] = max(peak.get(pid, 0), kb)
        if first_at is None and os.path.exists(os.path.join(dest, first)):
            first_at = time.monotonic() - start
        time.sleep(0.02)
    total = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("%s: exit %d" % (name, p.returncode))
    # Start order: sender (the client) first, the generator and the receiver
    # last; between them, when pushing, the client's short-lived child that
    # starts the remote shell.
    pids = sorted(peak)
    mem = ", ".join("%s %.1f MiB" % (role, peak[pid] / 1024.0)
                    for role, pid in (("sender", pids[0]), ("generator", pids[-2]), ("receiver", pids[-1])))
    print("%-26s total %6.2f s, first file after %s; peak RSS: %s"
          % (name, total, "%.2f s" % first_at if first_at is not None else "-", mem))
    return total

totals = {}
for _ in range(repeats):
    for ir in ("--inc-recursive", "--no-inc-recursive"):
        for how in ("local", "push"):
            dest = os.path.join(work, "dest")
            subprocess.run(["rm", "-rf", dest])
            args = ["-a", ir, os.path.join(work, "src") + "/"]
            if how == "push":
                args = ["-a", ir, "-e", rsh, "--tovel-path", tovel, os.path.join(work, "src") + "/", "localhost:" + dest + "/"]
            else:
                args.append(dest + "/")
            name = "%s %s" % (how, ir)
            totals.setdefault(name, []).append(run(name, args, dest))
if repeats > 1:
    for name, t in totals.items():
        print("%-26s median total %6.2f s of %d runs" % (name, statistics.median(t), len(t)))
PY
