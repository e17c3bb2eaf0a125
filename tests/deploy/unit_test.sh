#!/usr/bin/env bash
# Verifies the systemd unit as the package installs it: systemd-analyze verify on the tree
# extracted from the package (so the binary it starts is the packaged one) must report nothing,
# and the offline security rating must come to an exposure of 2.0 or lower.
#   unit_test.sh <package dir> <source dir>
set -euo pipefail
pkgdir=$1
src=$2
deb=$(ls "$pkgdir"/*.deb)
work=$(mktemp -d -t quillet-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=/lib/systemd/system/quillet.service
[ -f "$root$unit" ] || fail "the package has no $unit"
cmp "$root$unit" "$src/deploy/quillet.service" || fail "the packaged unit is not deploy/quillet.service"

# The unit is installed onto a system that has systemd's own targets and the packages the
# package depends on; give the tree those targets and the /bin/kill (procps) of ExecReload.
cp -a /lib/systemd/system/*.target "$root/lib/systemd/system/"
dpkg-deb -f "$deb" Depends | grep -qw procps || fail "the package does not depend on procps"
mkdir -p "$root/bin"
cp -a /bin/kill "$root/bin/kill"

# verify exits 0 on many findings (an unknown key, a bad value), so any output is a failure.
verify_out=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) || fail "verify failed: $verify_out"
[ -z "$verify_out" ] || fail "verify reported: $verify_out"

# The same must fail without the binary: verify really looks inside the tree.
mv "$root/usr/bin/quillet" "$work/quillet"
if systemd-analyze verify --root="$root" --man=no "$unit" >/dev/null 2>&1; then
  fail "verify passed without /usr/bin/quillet in the tree"
fi
mv "$work/quillet" "$root/usr/bin/quillet"

systemd-analyze security --offline=true --root="$root" --no-pager quillet.service >"$work/security" 2>&1 || {
  cat "$work/security"
  fail "security rating failed"
}
exposure=$(sed -n 's/.*Overall exposure level for quillet.service: \([0-9.]*\).*/\1/p' "$work/security")
[ -n "$exposure" ] || { cat "$work/security"; fail "no exposure figure"; }
grep -v '✓' "$work/security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
echo "exposure $exposure (at most 2.0)"
