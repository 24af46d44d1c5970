#!/usr/bin/env bash
# check_windows_build_needs_mandoc.sh SOURCE FOLDER: configures the 64-bit
# Windows build in FOLDER where mandoc cannot be found, and checks that it
# stops and names the package, rather than make a zip without its manual.
set -euo pipefail
source=$1 folder=$2
if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
    echo "skipped: needs the mingw-w64 compiler (Debian package g++-mingw-w64-x86-64)"
    exit 0
fi
rm -rf "$folder"
mkdir -p "$folder/bin"
# Every program on PATH but mandoc; CMake's own system folders are not searched.
IFS=: read -ra folders <<<"$PATH"
shopt -s nullglob  # a folder on PATH may be empty, or closed to this user
for dir in "${folders[@]}"; do
    for program in "$dir"/*; do
        name=${program##*/}
        [ "$name" = mandoc ] || [ -e "$folder/bin/$name" ] || ln -s "$program" "$folder/bin/$name"
    done
done
if env PATH="$folder/bin" cmake -S "$source" -B "$folder/build" \
    --toolchain "$source/cmake/mingw-x86_64.cmake" -DBUILD_TESTING=OFF \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$folder/output" 2>&1; then
    echo "configured without mandoc"
    exit 1
fi
grep -q 'install mandoc' "$folder/output" || { cat "$folder/output"; exit 1; }
