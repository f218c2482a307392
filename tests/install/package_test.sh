#!/usr/bin/env bash
# Builds the Debian package and checks it: its contents list holds the
# binary, both man pages, the completion and the units; unpacked into a
# scratch root, its tovel runs, its man page renders, and with its bin/ on
# PATH a remote-shell transfer needs no --tovel-path.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$("$top/scripts/package" "$tmp")
status=0
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for f in ./usr/bin/tovel ./usr/share/man/man1/tovel.1.gz ./usr/share/man/man5/toveld.conf.5.gz \
         ./usr/share/bash-completion/completions/tovel ./usr/share/doc/tovel/toveld.conf.example \
         ./usr/lib/systemd/system/toveld.service ./usr/lib/systemd/system/toveld.socket \
         ./usr/lib/systemd/system/toveld@.service; do
    grep -qxF "$f" <<< "$contents" || { echo "package lacks $f" >&2; status=1; }
done
if grep -q '^\./etc/' <<< "$contents"; then
    echo "package installs into /etc" >&2
    status=1
fi

dpkg -x "$deb" "$tmp/root"
version=$("$tmp/root/usr/bin/tovel" --version)
[[ $version == "tovel  version "* ]] || { echo "unpacked tovel --version: $version" >&2; status=1; }
# The daemon's default configuration follows the prefix: the binary and its
# manual both name /etc/toveld.conf.
grep -qa '/etc/toveld.conf' "$tmp/root/usr/bin/tovel" ||
    { echo "the packaged daemon does not read /etc/toveld.conf" >&2; status=1; }
zcat "$tmp/root/usr/share/man/man5/toveld.conf.5.gz" | grep -q '/etc/toveld.conf' ||
    { echo "toveld.conf(5) does not name /etc/toveld.conf" >&2; status=1; }
grep -q '^ExecStart=/usr/bin/tovel --daemon --no-detach$' "$tmp/root/usr/lib/systemd/system/toveld.service" ||
    { echo "toveld.service does not run /usr/bin/tovel" >&2; status=1; }
if command -v man >/dev/null; then
    man -l "$tmp/root/usr/share/man/man1/tovel.1.gz" 2>/dev/null | grep -q 'EXIT STATUS' ||
        { echo "man does not render tovel.1" >&2; status=1; }
fi

# The remote side is found on PATH, as it is once the package is installed.
mkdir -p "$tmp/src/sub" "$tmp/dst"
echo alpha > "$tmp/src/a"
echo beta > "$tmp/src/sub/b"
if ! PATH="$tmp/root/usr/bin:$PATH" tovel -a -e "$top/tests/support/fake-rsh" "$tmp/src/" "localhost:$tmp/dst/"; then
    echo "remote-shell transfer without --tovel-path failed" >&2
    status=1
elif ! diff -r "$tmp/src" "$tmp/dst"; then
    status=1
fi
[ $status -eq 0 ] && echo "package_test: $(basename "$deb") is complete and works"
exit $status
