#!/usr/bin/env bash
# check_installed.sh PREFIX EXAMPLES: checks that symdef installed under
# PREFIX runs from PATH and converts the example exactly, and that its manual
# page is there.
set -euo pipefail
prefix=$1
examples=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

test -f "$prefix/share/man/man1/symdef.1.gz"
test -f "$prefix/share/doc/symdef/copyright"
cp "$examples/blink.lst" "$work/"
cd "$work"
PATH="$prefix/bin:$PATH"
test "$(command -v symdef)" = "$prefix/bin/symdef"
symdef blink
cmp blink.noi "$examples/blink.noi"
echo "symdef under $prefix converts the example"
