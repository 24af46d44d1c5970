#!/usr/bin/env bash
# Lists the tests that the last ctest run in a build folder skipped, each
# with the reason it gave.
# Usage: tests/skipped.sh [BUILD_FOLDER]   (build/test by default)
set -u
log=${1:-build/test}/Testing/Temporary/LastTest.log
[ -r "$log" ] || { echo "no test run logged in $log" >&2; exit 2; }
awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); reason = ""; last = "" }
    /: Skipped$/ { if ((getline line) > 0) reason = line; next }
    /^<end of output>$/ { output_ended = 1; next }
    /^Output:$/ { output_ended = 0 }
    !output_ended && !/^-+$/ { last = $0 }
    /^Skip regular expression found/ {
        # A script that skips says "skipped: REASON", which ctest looks for.
        why = reason != "" ? reason : last
        sub(/^skipped: /, "", why)
        printf "%s: %s\n", name, why
        count++
    }
    END { printf "%d skipped\n", count }
' "$log"
