#!/usr/bin/env bash
# check_large_files.sh OBJDUMP SYMDEF: a 32-bit symdef calls the 64-bit forms
# of the file functions, so that it opens files of any size and inode number.
set -euo pipefail
imports=$("$1" -T "$2" | awk '$3 == "*UND*" || $2 == "*UND*" { print $NF }')
for wanted in fopen64 open64 openat64 fstat64 lstat64 ftruncate64; do
    grep -qx "$wanted" <<<"$imports" || { echo "symdef does not call $wanted" >&2; exit 1; }
done
for unwanted in fopen open openat fstat lstat ftruncate; do
    if grep -qx "$unwanted" <<<"$imports"; then
        echo "symdef calls $unwanted, which fails on large files and 64-bit inode numbers" >&2
        exit 1
    fi
done
echo "symdef calls the 64-bit file functions"
