#!/usr/bin/env bash
# make_rule_test.sh SYMDEF EXAMPLES: runs the example Makefile in a scratch
# copy: it builds the definitions, then finds them up to date, then remakes
# them once the listing changes.
set -euo pipefail
symdef=$1
examples=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/Makefile" "$examples/blink.lst" "$work/"
cd "$work"

make -s SYMDEF="$symdef"
cmp blink.noi "$examples/blink.noi"

now=$(date +%s)
touch -d "@$((now - 100))" blink.lst
touch -d "@$((now - 50))" blink.noi
make -q SYMDEF="$symdef" || { echo "make -q: blink.noi should be up to date" >&2; exit 1; }

printf ' EXTRA       CODE     0100H\r\n' >>blink.lst
if make -q SYMDEF="$symdef"; then
    echo "make -q: blink.noi should be out of date after the listing changed" >&2
    exit 1
fi
make -s SYMDEF="$symdef"
tail -c 17 blink.noi | cmp - <(printf 'DEF EXTRA 0100H\r\n')
make -q SYMDEF="$symdef"
echo "the example Makefile builds, keeps and remakes blink.noi"
