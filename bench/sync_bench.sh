#!/usr/bin/env bash
# Speed of the main job, measured against the obvious yardsticks:
#  (a) first copy of 50,000 small files in 2,500 directories, against cp -a
#      (medians of 3, the two copies taking turns);
#  (b) a second run with nothing changed, against one find over both trees;
#  (c) a 1 GiB file with 200 scattered 4 KiB overwrites and 20 small
#      insertions, pushed over the stand-in remote shell: literal data against
#      the size of the blocks the edits touch, bytes exchanged against the file
#      size, wall time against one md5sum of the file;
#  (d) a 200 MiB text file with 300 small edits, pushed over the stand-in
#      remote shell with -z, against the same push without -z (medians of 3).
# Usage: bench/sync_bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=${2:-$(mktemp -d /tmp/tovel-bench-XXXXXX)}
tovel=$build/tovel
rsh=$root/tests/support/fake-rsh
[ -x "$tovel" ] || { echo "no binary at $tovel" >&2; exit 1; }
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

. "$root/bench/common.sh"

echo "== (a) first copy of 50,000 files in 2,500 directories"
src=$work/small
make_small_tree "$src"
sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
find "$src" -type f -exec cat {} + > /dev/null   # every run starts from a warm cache
# The two copies take turns, so that a change in the machine's load falls on
# both; the last tovel copy stays for (b).
cps=(); tvs=()
for _ in 1 2 3; do
    rm -rf "$work/cp_dest" "$work/tv_dest"; sync
    t=$(now); cp -a "$src" "$work/cp_dest"; cps+=("$(elapsed "$t")")
    t=$(now); "$tovel" -a "$src/" "$work/tv_dest/"; tvs+=("$(elapsed "$t")")
done
diff -r "$src" "$work/tv_dest" > /dev/null || { echo "trees differ after copy" >&2; exit 1; }
t_cp=$(median "${cps[@]}")
t_tv=$(median "${tvs[@]}")
r=$(ratio "$t_tv" "$t_cp")
echo "cp -a: ${cps[*]}  tovel -a: ${tvs[*]}"
echo "medians: cp -a ${t_cp}s  tovel -a: ${t_tv}s  ratio $r (limit 1.2: $(verdict "$r" 1.2))"

echo "== (b) second run, nothing changed"
t=$(now); find "$src" "$work/tv_dest" -printf '%s %T@\n' > /dev/null; t_find=$(elapsed "$t")
t=$(now); out=$("$tovel" -ai "$src/" "$work/tv_dest/"); t_tv2=$(elapsed "$t")
[ -z "$out" ] || { echo "second run itemized: $out" >&2; exit 1; }
r=$(ratio "$t_tv2" "$t_find")
echo "find: ${t_find}s  tovel -a: ${t_tv2}s  ratio $r (limit 2: $(verdict "$r" 2))"
rm -rf "$work/cp_dest" "$work/tv_dest" "$src"

echo "== (c) 1 GiB file, 200 overwrites of 4 KiB and 20 insertions, pushed"
mkdir -p "$work/big_src" "$work/big_dest"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big_dest/big"
python3 - "$work/big_dest/big" "$work/big_src/big" <<'EOF'
import random, sys
old, new = sys.argv[1], sys.argv[2]
data = bytearray(open(old, "rb").read())
size = len(data)
blen = 32768  # the block length chosen for a file of this size
rnd = random.Random(7)
touched = set()
for _ in range(200):
    off = rnd.randrange(0, size - 4096)
    data[off:off + 4096] = rnd.randbytes(4096)
    touched.update(range(off // blen, (off + 4095) // blen + 1))
# Insertions go in from the end so earlier offsets stay valid; each touches
# the block it lands in.
for off in sorted((rnd.randrange(0, size) for _ in range(20)), reverse=True):
    data[off:off] = rnd.randbytes(rnd.randint(1, 100))
    touched.add(off // blen)
open(new, "wb").write(data)
open(new + ".touched", "w").write(str(len(touched) * blen))
EOF
touched=$(cat "$work/big_src/big.touched"); rm "$work/big_src/big.touched"
t=$(now); md5sum "$work/big_src/big" > /dev/null; t_md5=$(elapsed "$t")
t=$(now)
stats=$("$tovel" -a --no-whole-file --stats -e "$rsh" --tovel-path "$tovel" \
    "$work/big_src/" "localhost:$work/big_dest/")
t_push=$(elapsed "$t")
cmp "$work/big_src/big" "$work/big_dest/big" || { echo "file differs after push" >&2; exit 1; }
num() { echo "$stats" | sed -n "s/^$1: \([0-9,]*\).*/\1/p" | tr -d ,; }
literal=$(num "Literal data")
sent=$(num "Total bytes sent")
received=$(num "Total bytes received")
size=$(stat -c %s "$work/big_src/big")
r_lit=$(ratio "$literal" "$touched")
r_xchg=$(echo "scale=4; ($sent + $received) / $size" | bc -l)
r_time=$(ratio "$t_push" "$t_md5")
echo "literal ${literal} bytes, touched blocks ${touched} bytes: ratio $r_lit (limit 1.05: $(verdict "$r_lit" 1.05))"
echo "exchanged $((sent + received)) bytes of $size: ratio $r_xchg (limit 0.02: $(verdict "$r_xchg" 0.02))"
echo "md5sum: ${t_md5}s  push: ${t_push}s  ratio $r_time (limit 4: $(verdict "$r_time" 4))"
rm -rf "$work/big_src" "$work/big_dest"

echo "== (d) 200 MiB text file with 300 small edits, pushed with and without -z"
mkdir -p "$work/txt_src" "$work/txt_dest"
python3 - "$work/txt_dest/old" "$work/txt_src/new" <<'EOF'
import random, sys
rnd = random.Random(15)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10)))
         for _ in range(5000)]
def phrase(n):
    return b" ".join(rnd.choice(words) for _ in range(n))
size = 200 * 1024 * 1024
data = bytearray()
while len(data) < size:
    data += phrase(rnd.randint(3, 15)) + b"\n"
del data[size:]
open(sys.argv[1], "wb").write(data)
for _ in range(300):
    off = rnd.randrange(0, len(data) - 100)
    data[off:off + rnd.randint(1, 60)] = phrase(4)
open(sys.argv[2], "wb").write(data)
EOF
# One push onto a fresh copy of the old file; prints the seconds it took.
push_txt() {
    cp "$work/txt_dest/old" "$work/txt_dest/f"
    touch -d 2020-01-01 "$work/txt_dest/f"
    cp "$work/txt_src/new" "$work/txt_src/f"
    local t; t=$(now)
    "$tovel" -a "$@" -e "$rsh" --tovel-path "$tovel" "$work/txt_src/f" "localhost:$work/txt_dest/f"
    elapsed "$t"
    cmp "$work/txt_src/f" "$work/txt_dest/f" || { echo "file differs after push" >&2; exit 1; }
}
plain=(); zipped=()
for _ in 1 2 3; do
    plain+=("$(push_txt)")
    zipped+=("$(push_txt -z)")
done
t_plain=$(median "${plain[@]}")
t_z=$(median "${zipped[@]}")
touch -d 2020-01-01 "$work/txt_dest/old"
z_sent=$("$tovel" -a -z --stats -e "$rsh" --tovel-path "$tovel" "$work/txt_src/new" \
    "localhost:$work/txt_dest/old" | sed -n 's/^Total bytes sent: \([0-9,]*\).*/\1/p' | tr -d ,)
r=$(ratio "$t_z" "$t_plain")
echo "without -z: ${t_plain}s  with -z: ${t_z}s  ratio $r (limit 1.5: $(verdict "$r" 1.5))"
echo "bytes sent with -z: $z_sent"
