#!/usr/bin/env bash
# install_test.sh BUILD_DIR EXAMPLES FOLDER: installs the build into FOLDER,
# checks the installation, then uninstalls it, which must leave no file and
# no folder of symdef's own.
set -euo pipefail
build=$1 examples=$2 prefix=$3
rm -rf "$prefix"
mkdir -p "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/check_installed.sh" "$prefix" "$examples"
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix" ! -type d -o -name '*symdef*')
if [ -n "$left" ]; then
    echo "uninstalling left: $left"
    exit 1
fi
