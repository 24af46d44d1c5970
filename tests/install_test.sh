#!/usr/bin/env bash
# install_test.sh BUILD_DIR EXAMPLES: installs the build into a scratch prefix
# and checks the installation.
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
"$(dirname "$0")/check_installed.sh" "$prefix" "$2"
