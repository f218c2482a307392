#!/usr/bin/env bash
# A 1 GiB file with 200 scattered 4 KiB overwrites and 20 small insertions,
# pushed over real ssh to a throwaway sshd on a loopback port, side by side
# with scp of the whole file to the same sshd (medians of 5), and md5sum of
# both files as a second yardstick. Prints the ratios. With BEFORE set to
# another tovel binary, that one is timed in the same rounds too.
# Usage: [RUNS=5] [BEFORE=OLD_TOVEL] bench/ssh_delta_bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=${2:-$(mktemp -d /tmp/tovel-sshbench-XXXXXX)}
tovel=$build/tovel
runs=${RUNS:-5}
[ -x "$tovel" ] || { echo "no binary at $tovel" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || { echo "no /usr/sbin/sshd (apt-get install openssh-server)" >&2; exit 1; }
mkdir -p "$work"
sshd_pid=
cleanup() { [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

. "$root/bench/common.sh"

# The throwaway sshd, set up as the real-OpenSSH end-to-end tests do.
ssh_dir=$work/ssh
mkdir -m 700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host"
ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/id"
cp "$ssh_dir/id.pub" "$ssh_dir/authorized_keys"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$ssh_dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin yes
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
CONF
[ "$(id -u)" != 0 ] || mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2> "$ssh_dir/sshd.log" &
sshd_pid=$!
ssh_opts=(-p "$port" -i "$ssh_dir/id" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
          -o BatchMode=yes -o LogLevel=ERROR)
for _ in $(seq 100); do
    ssh "${ssh_opts[@]}" 127.0.0.1 true 2>/dev/null && break
    sleep 0.05
done
ssh "${ssh_opts[@]}" 127.0.0.1 true || { cat "$ssh_dir/sshd.log" >&2; exit 1; }
rsh="ssh ${ssh_opts[*]}"

mkdir -p "$work/src" "$work/dest"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/old"
python3 - "$work/old" "$work/src/big" <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
rnd = random.Random(7)
for _ in range(200):
    off = rnd.randrange(0, len(data) - 4096)
    data[off:off + 4096] = rnd.randbytes(4096)
for off in sorted((rnd.randrange(0, len(data)) for _ in range(20)), reverse=True):
    data[off:off] = rnd.randbytes(rnd.randint(1, 100))
open(sys.argv[2], "wb").write(data)
PY
cat "$work/old" "$work/src/big" > /dev/null

# One push of the edited file onto a fresh copy of the old one with the
# binary given; prints the seconds it took.
push() {
    cp "$work/old" "$work/dest/big"
    touch -d 2020-01-01 "$work/dest/big"
    local t; t=$(now)
    "$1" -a --no-whole-file -e "$rsh" --tovel-path "$1" "$work/src/" "127.0.0.1:$work/dest/"
    elapsed "$t"
    cmp "$work/src/big" "$work/dest/big" || { echo "file differs after push" >&2; exit 1; }
}
copy() {
    rm -f "$work/dest/scp"
    local t; t=$(now)
    scp -q -P "$port" "${ssh_opts[@]:2}" "$work/src/big" "127.0.0.1:$work/dest/scp"
    elapsed "$t"
}
digest() {
    local t; t=$(now)
    md5sum "$work/old" "$work/src/big" > /dev/null
    elapsed "$t"
}

echo "== 1 GiB file, 200 overwrites of 4 KiB and 20 insertions, pushed over ssh (medians of $runs)"
pushes=(); befores=(); copies=(); digests=()
for _ in $(seq "$runs"); do
    copies+=("$(copy)")
    pushes+=("$(push "$tovel")")
    [ -z "${BEFORE:-}" ] || befores+=("$(push "$BEFORE")")
    digests+=("$(digest)")
done
t_scp=$(median "${copies[@]}")
t_push=$(median "${pushes[@]}")
t_md5=$(median "${digests[@]}")
r=$(ratio "$t_push" "$t_scp")
echo "scp: ${t_scp}s  md5sum of both: ${t_md5}s  push: ${t_push}s"
echo "push / scp: $r (limit 0.7: $(verdict "$r" 0.7))  push / md5sum: $(ratio "$t_push" "$t_md5")"
if [ -n "${BEFORE:-}" ]; then
    t_before=$(median "${befores[@]}")
    echo "before: ${t_before}s  before / scp: $(ratio "$t_before" "$t_scp")"
fi
