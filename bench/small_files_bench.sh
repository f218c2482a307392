#!/usr/bin/env bash
# Many small files: a first local copy of 50,000 files of 0-16 KiB in 2,500
# directories (the tree of sync_bench.sh case (a)), from a warm cache, side by
# side with cp -a (and with a second binary given as BEFORE=path), the copies
# taking turns. Prints the medians of RUNS runs (5 by default) and their
# ratios against cp -a, then the medians over PROFILE_RUNS more runs of each
# binary of every process's user and system time and context switches
# (voluntary/involuntary), for the whole process and for its main thread
# alone (the digest workers are the rest), sampled from /proc.
# Usage: bench/small_files_bench.sh [BUILD_DIR] [WORK_DIR]
#        (environment: RUNS, PROFILE_RUNS, BEFORE)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=${2:-$(mktemp -d /tmp/tovel-smallbench-XXXXXX)}
tovel=$build/tovel
[ -x "$tovel" ] || { echo "no binary at $tovel" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
. "$root/bench/common.sh"
make_small_tree "$work/src"

python3 - "$work" "${RUNS:-5}" "${PROFILE_RUNS:-5}" "$tovel" ${BEFORE:+"$BEFORE"} <<'EOF'
import os, shutil, statistics, subprocess, sys, time

work, runs, profile_runs, bins = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
src = os.path.join(work, "src")
subprocess.run("find %s -type f -exec cat {} + > /dev/null" % src, shell=True, check=True)

cases = [("cp -a", None)] + [("after" if i == 0 else "before", b) for i, b in enumerate(bins)]
tck = os.sysconf("SC_CLK_TCK")
dest = os.path.join(work, "dest")

def command(binary):
    return ["cp", "-a", src, dest] if binary is None else [binary, "-a", src + "/", dest + "/"]

def clean():
    shutil.rmtree(dest, ignore_errors=True)
    os.sync()

def stat_of(path):
    with open(path) as f:
        st = f.read()
    fields = st[st.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[11]) / tck, int(fields[12]) / tck

def switches(path):
    v = n = 0
    with open(path) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches"):
                v = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches"):
                n = int(line.split()[1])
    return v, n

# One run with the tovel processes sampled every 5 ms until the client
# exits; the last sample before a process ends is kept.
def profiled(binary):
    clean()
    proc = subprocess.Popen(command(binary))
    family, seen = {proc.pid}, {}
    while proc.poll() is None:
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            pid = int(d)
            try:
                state, ppid, ut, stime = stat_of("/proc/%d/stat" % pid)
                if ppid in family:
                    family.add(pid)
                if pid not in family or state == "Z":
                    continue
                vcs = ics = 0
                for t in os.listdir("/proc/%d/task" % pid):
                    v, n = switches("/proc/%d/task/%s/status" % (pid, t))
                    vcs, ics = vcs + v, ics + n
                _, _, mut, mst = stat_of("/proc/%d/task/%d/stat" % (pid, pid))
                mv, mn = switches("/proc/%d/task/%d/status" % (pid, pid))
            except (OSError, ValueError):
                continue
            row = seen.setdefault(pid, {"order": len(seen)})
            row.update(u=ut, s=stime, vcs=vcs, ics=ics, mu=mut, ms=mst, mv=mv, mn=mn)
        time.sleep(0.005)
    return [row for _, row in sorted(seen.items(), key=lambda kv: kv[1]["order"])]

times = {name: [] for name, _ in cases}
for _ in range(runs):
    for name, binary in cases:
        clean()
        t = time.time()
        subprocess.run(command(binary), check=True)
        times[name].append(time.time() - t)
subprocess.run(["diff", "-r", src, dest], check=True, stdout=subprocess.DEVNULL)
clean()
yard = statistics.median(times["cp -a"])
print("== first copy of 50,000 files in 2,500 directories, medians of %d" % runs)
for name, _ in cases:
    m = statistics.median(times[name])
    print("%-7s %.3fs  ratio to cp -a %.2f  (runs %s)" % (name, m, m / yard, " ".join("%.2f" % t for t in times[name])))

roles = ["sender", "generator", "receiver"]
print("== per process, medians of %d runs: user/sys s, switches vol/invol (main thread alone)" % profile_runs)
for name, binary in cases[1:]:
    rows = [profiled(binary) for _ in range(profile_runs)]
    clean()
    for i, role in enumerate(roles):
        got = [r[i] for r in rows if len(r) > i]
        med = lambda k: statistics.median(g[k] for g in got)
        print("%-7s %-9s user %.2f sys %.2f  switches %d/%d  (main: user %.2f sys %.2f, switches %d/%d)"
              % (name, role, med("u"), med("s"), med("vcs"), med("ics"), med("mu"), med("ms"), med("mv"), med("mn")))
EOF
