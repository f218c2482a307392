#!/usr/bin/env bash
# Peak memory of listing a tree of 200,000 files, less the same run on an
# empty tree, per entry and beyond the bytes of the names themselves.
#   bench/flist_memory.sh [BUILD_DIR]      (default: build)
# Lists with the program itself when it can, else with the list-only helper
# flist_listing_bench, which runs the same list code in the same two roles.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=200000
per_dir=1000

work=$(mktemp -d "${TMPDIR:-/tmp}/flist-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty" "$work/tree"

python3 - "$work/tree" "$files" "$per_dir" <<'PY'
import os, sys
root, files, per_dir = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(files):
    d = os.path.join(root, "d%04d" % (i // per_dir))
    if i % per_dir == 0:
        os.mkdir(d)
    open(os.path.join(d, "file-%07d.dat" % i), "w").close()
PY

if "$build/tovel" -r "$work/empty/" >/dev/null 2>&1; then
    lister=("$build/tovel" -r)
    how="tovel -r"
else
    lister=("$build/flist_listing_bench")
    how="flist_listing_bench (the program cannot list on its own yet)"
fi

peak_kb() {
    /usr/bin/time -v "${lister[@]}" "$1/" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}

base=$(peak_kb "$work/empty")
full=$(peak_kb "$work/tree")
entries=$(find "$work/tree" -mindepth 1 | wc -l)
# What the entries store of their names: each basename with its terminator
# (directory names are shared by all entries of a directory).
name_bytes=$(find "$work/tree" -mindepth 1 -printf '%f\n' | awk '{ n += length($0) + 1 } END { print n }')

awk -v base="$base" -v full="$full" -v n="$entries" -v names="$name_bytes" -v how="$how" 'BEGIN {
    delta = (full - base) * 1024
    printf "lister:            %s\n", how
    printf "entries:           %d\n", n
    printf "peak RSS empty:    %d KiB\n", base
    printf "peak RSS tree:     %d KiB\n", full
    printf "per entry:         %.1f bytes\n", delta / n
    printf "names per entry:   %.1f bytes\n", names / n
    printf "beyond the names:  %.1f bytes per entry (limit 100)\n", (delta - names) / n
    exit ((delta - names) / n > 100)
}'
