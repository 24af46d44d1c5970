#!/usr/bin/env bash
# Fails where two test files use the same suite name: a fixture of TEST_F
# or TEST, a table's class of TEST_P, or a table's instantiation name, so
# that every name that ctest prints leads to one file.
# Usage: check_suite_names.sh TESTS_FOLDER
set -u
names=$(grep -oE '^(TEST|TEST_F|TEST_P)\([A-Za-z0-9_]+|^INSTANTIATE_TEST_SUITE_P\([A-Za-z0-9_]+' "$1"/*_test.cpp |
    sed -E 's/:[A-Z_]+\(/ /' | sort -u)
shared=$(echo "$names" | awk '{ sub(/.*\//, "", $1); files[$2] = files[$2] " " $1; count[$2]++ }
    END { for (name in count) if (count[name] > 1) print name ":" files[name] }' | sort)
if [ -n "$shared" ]; then
    echo "suite names used in more than one test file; give each file names of its own:"
    echo "$shared"
    exit 1
fi
