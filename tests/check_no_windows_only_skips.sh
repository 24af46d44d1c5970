#!/usr/bin/env bash
# A test of what only a Windows program does is compiled into the Wine
# suites alone (#ifdef SYMDEF_LAUNCHER or SYMDEF_HOLD_OPEN), not registered
# natively to skip there. Fails where a test skips for want of a Windows
# program.
# Usage: check_no_windows_only_skips.sh TESTS_FOLDER
set -u
found=$(grep -n -A1 -E 'if \(!windows_program\)$|#ifndef SYMDEF_HOLD_OPEN' "$1"/*.cpp |
    grep -B1 'GTEST_SKIP' | grep -E 'windows_program|SYMDEF_HOLD_OPEN')
if [ -n "$found" ]; then
    echo "tests that skip unless symdef is a Windows program; compile them for the Wine suites alone:"
    echo "$found"
    exit 1
fi
