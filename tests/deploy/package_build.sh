#!/usr/bin/env bash
# Builds the Debian package from a Release build tree with CPack, into a fresh directory.
#   package_build.sh <build dir> <package dir>
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -s "${debs[0]}" ] || { echo "expected one package in $out"; ls -l "$out"; exit 1; }
echo "built ${debs[0]##*/}"
