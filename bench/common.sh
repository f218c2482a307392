# Shared by the bench scripts (sourced): timing and ratio helpers, and the
# tree of small files that the first-copy cases use.

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
verdict() { if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo ok; else echo OVER; fi; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# make_small_tree DIR: 50,000 files of 0-16 KiB of random data in 2,500
# directories, the same every time (fixed seed).
make_small_tree() {
    python3 - "$1" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(42)
for d in range(2500):
    p = os.path.join(root, "d%03d" % (d // 50), "e%04d" % d)
    os.makedirs(p, exist_ok=True)
    for f in range(20):
        with open(os.path.join(p, "f%02d" % f), "wb") as fh:
            fh.write(rnd.randbytes(rnd.randint(0, 16384)))
PY
}
