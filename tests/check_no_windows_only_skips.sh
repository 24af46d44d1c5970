#!/usr/bin/env bash
# A test of what only a Windows program does is compiled into the Wine
# suites alone (#ifdef SYMDEF_LAUNCHER or SYMDEF_HOLD_OPEN), not registered
# natively to skip there. Reads each test file as the native suite compiles
# it, preprocessed with its definitions, so that no spelling hides a skip:
# fails where a test skips because symdef is no Windows program, or skips
# whatever happens, as its first statement.
# Usage: check_no_windows_only_skips.sh COMPILER INCLUDE_FOLDER TESTS_FOLDER [-DNAME=VALUE...]
set -u
compiler=$1 include=$2 folder=$3
shift 3
native_only='if\((!windows_program|windows_program==false|false==windows_program|windows_program!=true)\)\{?return[^;]*TestPartResult::kSkip'
always='::TestBody\(\)\{return[^;]*TestPartResult::kSkip'
status=0
# The end-to-end tests: those on the harness that runs symdef.
for source in $(grep -l '#include "run_symdef.h"' "$folder"/*_test.cpp); do
    text=$("$compiler" -E -P -std=c++17 "$@" -I "$include" "$source" 2>&1) || {
        echo "$source cannot be preprocessed:"; echo "$text" | head -5; status=1; continue; }
    found=$(echo "$text" | tr -d ' \t\n' | grep -oE "$native_only|$always" | cut -c1-120)
    if [ -n "$found" ]; then
        echo "$source: a test that skips unless symdef is a Windows program; compile it for the Wine suites alone:"
        echo "$found"
        status=1
    fi
done
exit $status
