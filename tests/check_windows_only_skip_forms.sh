#!/usr/bin/env bash
# Shows that check_no_windows_only_skips.sh finds a native skip of a
# Windows-only test in each way it may be written, and passes a test that
# skips for another reason or only under Wine.
# Usage: check_windows_only_skip_forms.sh COMPILER TESTS_FOLDER SCRATCH_FOLDER
set -u
compiler=$1 tests=$2 scratch=$3
check() { bash "$tests/check_no_windows_only_skips.sh" "$compiler" "$tests" "$scratch" >/dev/null; }
declare -A found=(
    [braces]='if (!windows_program) {
        GTEST_SKIP() << "only a Windows program";
    }'
    [one_line]='if (!windows_program) GTEST_SKIP() << "only a Windows program";'
    [compared]='if (windows_program == false)
        GTEST_SKIP() << "only a Windows program";'
    [unless_built_for_wine]='#ifndef SYMDEF_HOLD_OPEN
    GTEST_SKIP() << "needs the helper that holds a file open";
#endif'
)
declare -A passed=(
    [posix_only]='if (windows_program)
        GTEST_SKIP() << "set up the POSIX way";'
    [a_tool]='if (!windows_program && std::getenv("NO_TOOL"))
        GTEST_SKIP() << "needs a tool";'
)
write() { printf '#include "run_symdef.h"\n#include <cstdlib>\nTEST(Form, Skips)\n{\n    %s\n}\n' "$1" >"$scratch/form_test.cpp"; }
status=0
rm -rf "$scratch" && mkdir -p "$scratch"
for form in "${!found[@]}"; do
    write "${found[$form]}"
    if check; then echo "not found: $form"; status=1; fi
done
for form in "${!passed[@]}"; do
    write "${passed[$form]}"
    if ! check; then echo "found, but it is no Windows-only skip: $form"; status=1; fi
done
rm -rf "$scratch"
exit $status
