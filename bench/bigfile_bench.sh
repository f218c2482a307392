#!/usr/bin/env bash
# Big-file copy speed: a first copy of COUNT files of SIZE_MIB MiB of random
# data (8 x 256 MiB by default), from a warm cache, side by side:
#   cp -a            the yardstick
#   tovel -a         local copy
#   tovel -a -e rsh  push over the stand-in remote shell
# Prints the medians of RUNS runs (5 by default), the ratios against cp -a,
# and then, from one more run of each tovel case, the user and system time of
# every process (sampled from /proc until it exits; threads included).
# With BEFORE set to another tovel binary, its local copy is timed in the
# same rounds too. md5sum of one file is printed as well: a file's
# checksum takes that long on one core, and neither the sender's first sum
# nor the receiver's last verification can take less.
# Usage: bench/bigfile_bench.sh [BUILD_DIR] [WORK_DIR]
#        (environment: COUNT, SIZE_MIB, RUNS, BEFORE)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=${2:-$(mktemp -d /tmp/tovel-bigbench-XXXXXX)}
count=${COUNT:-8}
size_mib=${SIZE_MIB:-256}
runs=${RUNS:-5}
tovel=$build/tovel
rsh=$root/tests/support/fake-rsh
[ -x "$tovel" ] || { echo "no binary at $tovel" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

. "$root/bench/common.sh"

src=$work/src
mkdir -p "$src"
for i in $(seq 1 "$count"); do
    head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$src/f$i"
done
cat "$src"/* > /dev/null

case_cp()    { cp -a "$src" "$1"; }
case_local() { "$tovel" -a "$src/" "$1/"; }
case_push()  { "$tovel" -a -e "$rsh" --tovel-path="$tovel" "$src/" "host:$1/"; }
case_before() { "$BEFORE" -a "$src/" "$1/"; }
case_md5()   { md5sum "$src/f1" > /dev/null; }

# Runs one case into a fresh destination; prints its wall time.
timed() {
    local dest=$work/dest
    rm -rf "$dest"
    sync
    # Warm again: on a shared machine the source may have been evicted.
    cat "$src"/* > /dev/null
    local t
    t=$(now)
    "$1" "$dest"
    elapsed "$t"
}

cases="md5 cp local push"
[ -z "${BEFORE:-}" ] || cases="$cases before"
declare -A times
for r in $(seq 1 "$runs"); do
    for c in $cases; do
        times[$c]+="$(timed "case_$c") "
    done
done
cmp_tree() { for f in "$src"/*; do cmp -s "$f" "$work/dest/${f##*/}" || { echo "$f differs" >&2; exit 1; }; done; }
cmp_tree

t_cp=$(median ${times[cp]})
t_local=$(median ${times[local]})
t_push=$(median ${times[push]})
echo "== first copy of $count x $size_mib MiB, medians of $runs"
echo "cp -a: ${t_cp}s  tovel -a: ${t_local}s  push over rsh: ${t_push}s  md5sum of one file: $(median ${times[md5]})s"
r=$(ratio "$t_local" "$t_cp")
echo "local / cp -a: $r (limit 1.5: $(verdict "$r" 1.5))"
r=$(ratio "$t_push" "$t_cp")
echo "push / cp -a:  $r (limit 1.5: $(verdict "$r" 1.5))"
if [ -n "${BEFORE:-}" ]; then
    t_before=$(median ${times[before]})
    echo "before -a: ${t_before}s  before / cp -a: $(ratio "$t_before" "$t_cp")"
fi

# One run of a case with every tovel process's CPU time sampled from /proc.
proc_times() {
    rm -rf "$work/dest"
    "$1" "$work/dest" &
    local top=$!
    python3 - "$top" <<'EOF'
import os, sys, time
top = int(sys.argv[1])
tck = os.sysconf("SC_CLK_TCK")
seen = {}     # tovel pid -> [ppid, utime, stime, order]
family = {top}
while True:
    procs = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    st = f.read()
            except OSError:
                continue
            fields = st[st.rindex(")") + 2:].split()
            procs[int(d)] = (st[st.index("(") + 1:st.rindex(")")], int(fields[1]), fields[0],
                             int(fields[11]), int(fields[12]))
    grew = True
    while grew:
        grew = False
        for pid, (name, ppid, state, ut, stime) in procs.items():
            if ppid in family and pid not in family:
                family.add(pid)
                grew = True
    alive = False
    for pid, (name, ppid, state, ut, stime) in procs.items():
        if pid in family and name == "tovel":
            row = seen.setdefault(pid, [ppid, 0, 0, len(seen)])
            row[1], row[2] = ut, stime
            alive = alive or state != "Z"
    # Done once every process seen has ended, or when the run ended before
    # any was seen.
    if (seen and not alive) or top not in procs:
        break
    time.sleep(0.02)
for pid, (ppid, ut, stime, order) in sorted(seen.items(), key=lambda kv: kv[1][3]):
    print("  pid %-7d parent %-7d user %6.2fs  sys %6.2fs" % (pid, ppid, ut / tck, stime / tck))
EOF
    wait "$top" 2>/dev/null || true
}
echo "== per-process CPU time, tovel -a (client = sender, its child the generator, the grandchild the receiver)"
proc_times case_local
echo "== per-process CPU time, push (client = sender; the remote side is the generator and its child the receiver)"
proc_times case_push
