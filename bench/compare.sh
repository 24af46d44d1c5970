#!/usr/bin/env bash
# Times symdef against `cat LISTING > COPY` (the I/O floor) and the awk
# one-liner a user would write instead, on generated listings, and reports
# medians, their ratios and symdef's peak memory.
#   bench/compare.sh [RUNS]
# The listings go to a new folder in TMPDIR (/tmp by default): symdef forces
# its result to disk, which costs nothing on a tmpfs, so to measure a disk,
# set TMPDIR to a folder on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --workflow --preset bench >/dev/null
symdef=$root/build/bench/symdef
make_listing=$root/build/bench/bench/make_listing
awk_program='$2=="CODE"||$2=="DATA"||$2=="BIT"||$2=="NUMBER"{printf "DEF %s %s\r\n",$1,$3}'

"$make_listing" realistic 100000 "$work/big.lst"
"$make_listing" realistic 1000 "$work/one.lst"
"$make_listing" realistic 100 "$work/small.lst"
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$work/big.lst"; done >"$work/huge.lst"

# Runs a command with its standard output sent to $1; prints microseconds.
microseconds() {
    local out=$1 start end
    shift
    start=$(date +%s%N)
    "$@" >"$out"
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Times symdef, cat and awk on one listing, alternately; sets the medians.
time_all() {
    local base=$1 count=$2 i
    : >"$work/t.symdef"; : >"$work/t.cat"; : >"$work/t.awk"
    cat "$base.lst" >/dev/null
    for ((i = 0; i < count; i++)); do
        microseconds /dev/null "$symdef" "$base" >>"$work/t.symdef"
        microseconds "$work/copy" cat "$base.lst" >>"$work/t.cat"
        [ "$3" = with-awk ] && microseconds "$work/awk.noi" mawk "$awk_program" "$base.lst" >>"$work/t.awk"
    done
    symdef_us=$(median <"$work/t.symdef")
    cat_us=$(median <"$work/t.cat")
    awk_us=$([ "$3" = with-awk ] && median <"$work/t.awk" || echo 0)
}

peak_kib() {
    /usr/bin/time -f %M "$symdef" "$1" 2>&1 >/dev/null | tail -n 1
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

time_all "$work/big" "$runs" with-awk
echo "100 MB listing, median of $runs runs:"
echo "  symdef      $((symdef_us / 1000)) ms"
echo "  cat > copy  $((cat_us / 1000)) ms"
echo "  awk         $((awk_us / 1000)) ms"
echo "  symdef / cat  $(ratio "$symdef_us" "$cat_us")  (target: at most 1.3)"
echo "  awk / symdef  $(ratio "$awk_us" "$symdef_us")  (target: at least 5)"

time_all "$work/small" $((runs * 10)) without-awk
echo "100 KB listing, median of $((runs * 10)) runs:"
echo "  symdef      $symdef_us us"
echo "  cat > copy  $cat_us us"
echo "  symdef - cat  $((symdef_us - cat_us)) us  (target: at most 1000)"

one=$(peak_kib "$work/one")
huge=$(peak_kib "$work/huge")
echo "Peak resident memory of symdef:"
echo "  1 MB listing  $one KiB"
echo "  1 GB listing  $huge KiB"
echo "  difference    $((huge - one)) KiB  (target: within 1024, both under 8192)"
