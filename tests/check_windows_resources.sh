#!/usr/bin/env bash
# check_windows_resources.sh EXE WINDRES VERSION: checks, with the mingw
# binutils' windres and objdump, that the Windows executable carries its
# manifest and its version information, and that its header names the
# oldest Windows that runs it, Vista (6.0).
set -euo pipefail
exe=$1
IFS=. read -r major minor patch <<<"$3"
resources=$("$2" -i "$exe" -O rc)
expect() {
    grep -qF -- "$1" <<<"$resources" || { echo "$exe: no '$1' in its resources" >&2; exit 1; }
}
expect '<requestedExecutionLevel level=""asInvoker""'
expect '>UTF-8</activeCodePage>'
expect '>true</longPathAware>'
for windows in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
               4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
               8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    expect "<supportedOS Id=\"\"{$windows}\"\"/>"
done
expect "FILEVERSION $major, $minor, $patch, 0"
expect "PRODUCTVERSION $major, $minor, $patch, 0"
expect "VALUE \"FileVersion\", \"$3\""
expect "VALUE \"ProductVersion\", \"$3\""
expect 'VALUE "ProductName", "symdef"'
expect 'VALUE "FileDescription", "symdef: '
expect 'VALUE "OriginalFilename", "symdef.exe"'
expect 'VALUE "LegalCopyright", "Copyright (c) 2026 The symdef developers"'
header=$("${2%windres}objdump" -p "$exe")
for field in MajorOSystemVersion MajorSubsystemVersion; do
    grep -qE "^$field[[:space:]]+6$" <<<"$header" || { echo "$exe: $field is not 6 (Vista)" >&2; exit 1; }
done
echo "$exe carries its manifest and version $3, and asks for Windows Vista or later"
