#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that each file is in
# place, that the bash completion loads and completes, and that systemd
# accepts the units. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/root" >/dev/null

status=0
for f in bin/tovel share/man/man1/tovel.1 share/man/man5/toveld.conf.5 \
         share/doc/tovel/toveld.conf.example share/bash-completion/completions/tovel \
         lib/systemd/system/toveld.service lib/systemd/system/toveld.socket \
         lib/systemd/system/toveld@.service; do
    if [ ! -s "$tmp/root/$f" ]; then
        echo "missing after install: $f" >&2
        status=1
    fi
done
[ -x "$tmp/root/bin/tovel" ] || { echo "bin/tovel is not executable" >&2; status=1; }
if [ -d "$tmp/root/etc" ]; then
    echo "install wrote into etc/: $(find "$tmp/root/etc" -type f)" >&2
    status=1
fi
version=$("$tmp/root/bin/tovel" --version)
[[ $version == "tovel  version "* ]] || {
    echo "the installed tovel does not print its version" >&2
    status=1
}

# The completion registers itself and completes an option and its value.
comp="$tmp/root/share/bash-completion/completions/tovel"
out=$(bash -c '
    source "$1" || exit 1
    complete -p tovel || exit 1
    COMP_WORDBREAKS=$'"' \\t\\n\"'\\''><=;|&(:'"'
    COMP_LINE="tovel --delete-af"; COMP_POINT=${#COMP_LINE}; _tovel; echo "${COMPREPLY[*]}"
    COMP_LINE="tovel --outbuf=L"; COMP_POINT=${#COMP_LINE}; _tovel; echo "${COMPREPLY[*]}"
    COMP_LINE="tovel host:/et"; COMP_POINT=${#COMP_LINE}; _tovel; echo "[${COMPREPLY[*]}]"
' bash "$comp")
expected="complete -F _tovel tovel
--delete-after
Line
[]"
if [ "$out" != "$expected" ]; then
    printf 'bash completion gave:\n%s\nexpected:\n%s\n' "$out" "$expected" >&2
    status=1
fi

# The units, with ExecStart pointed at the binary just installed (they name
# the configured prefix, which need not exist here).
if command -v systemd-analyze >/dev/null; then
    bindir=$(sed -n 's|^ExecStart=\(.*\)/tovel .*|\1|p' "$tmp/root/lib/systemd/system/toveld.service")
    mkdir "$tmp/units"
    for u in "$tmp"/root/lib/systemd/system/*; do
        sed "s|^ExecStart=$bindir/|ExecStart=$tmp/root/bin/|" "$u" > "$tmp/units/$(basename "$u")"
    done
    (cd "$tmp/units" && systemd-analyze verify --man=no ./toveld.service ./toveld.socket ./toveld@.service) || status=1
else
    echo "systemd-analyze is not installed: the units were not verified"
fi
exit $status
