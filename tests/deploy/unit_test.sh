#!/usr/bin/env bash
# Verifies the systemd units as the package installs them, the service and the template of
# several relays on one host (as its instance "a"): systemd-analyze verify on the tree extracted
# from the package (so the binary they start is the packaged one) must report nothing, the
# offline security rating must come to an exposure of 2.0 or lower, and the template must be the
# service but for what names an instance (its settings file and directories).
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
units=/lib/systemd/system
for unit in quillet.service quillet@.service; do
  [ -f "$root$units/$unit" ] || fail "the package has no $units/$unit"
  cmp "$root$units/$unit" "$src/deploy/$unit" || fail "the packaged $unit is not deploy/$unit"
done

# The unit is installed onto a system that has systemd's own targets and the packages the
# package depends on; give the tree those targets and the /bin/kill (procps) of ExecReload.
cp -a /lib/systemd/system/*.target "$root/lib/systemd/system/"
dpkg-deb -f "$deb" Depends | grep -qw procps || fail "the package does not depend on procps"
mkdir -p "$root/bin"
cp -a /bin/kill "$root/bin/kill"

for unit in quillet.service quillet@a.service; do
  # verify exits 0 on many findings (an unknown key, a bad value), so any output is a failure.
  verify_out=$(systemd-analyze verify --root="$root" --man=no "$unit" 2>&1) || fail "$unit: verify failed: $verify_out"
  [ -z "$verify_out" ] || fail "$unit: verify reported: $verify_out"

  # The same must fail without the binary: verify really looks inside the tree.
  mv "$root/usr/bin/quillet" "$work/quillet"
  if systemd-analyze verify --root="$root" --man=no "$unit" >/dev/null 2>&1; then
    fail "$unit: verify passed without /usr/bin/quillet in the tree"
  fi
  mv "$work/quillet" "$root/usr/bin/quillet"

  systemd-analyze security --offline=true --root="$root" --no-pager "$unit" >"$work/security" 2>&1 || {
    cat "$work/security"
    fail "$unit: security rating failed"
  }
  exposure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" "$work/security")
  [ -n "$exposure" ] || { cat "$work/security"; fail "$unit: no exposure figure"; }
  grep -v '✓' "$work/security"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "$unit: exposure $exposure is above 2.0"
  echo "$unit: exposure $exposure (at most 2.0)"
done

# The template hardens its instances as the service is hardened: their settings differ only in
# the description and in what belongs to one instance.
settings() { grep -v -e '^#' -e '^$' "$1" | grep -v -E '^(Description|EnvironmentFile|StateDirectory|LogsDirectory)='; }
diff -u <(settings "$src/deploy/quillet.service") <(settings "$src/deploy/quillet@.service") ||
  fail "quillet@.service differs from quillet.service in more than its instance's settings file and directories"
grep -qxF 'EnvironmentFile=/etc/quillet/%i.env' "$src/deploy/quillet@.service" ||
  fail "quillet@.service does not read /etc/quillet/%i.env"
for key in StateDirectory LogsDirectory; do
  grep -qxF "$key=quillet-%i" "$src/deploy/quillet@.service" || fail "quillet@.service: $key is not the instance's own"
done
