#!/usr/bin/env bash
# Checks the built Debian package: its files, their places, owners and modes, the conffile,
# the maintainer scripts, a version that is the project's and the binaries', the manual pages,
# and dependencies that cover every shared library the binaries need.
#   package_test.sh <package dir> <source dir> <project version>
set -euo pipefail
pkgdir=$1
src=$2
version=$3
deb=$(ls "$pkgdir"/*.deb)
work=$(mktemp -d -t quillet-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quillet ] || fail "package name is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project version $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"

# Files at their places, owned by root, with their modes; nothing else but directories.
dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' | sort -k3 >"$work/contents"
cat >"$work/expected" <<'LIST'
-rw------- root/root ./etc/quillet/quillet.env
drwx------ root/root ./etc/quillet/tls/
-rw-r--r-- root/root ./lib/systemd/system/quillet.service
-rw-r--r-- root/root ./lib/systemd/system/quillet@.service
-rwxr-xr-x root/root ./usr/bin/quillet
-rwxr-xr-x root/root ./usr/bin/quilletctl
-rw-r--r-- root/root ./usr/share/doc/quillet/README.md
-rw-r--r-- root/root ./usr/share/doc/quillet/copyright
-rw-r--r-- root/root ./usr/share/man/man1/quilletctl.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/quillet.8.gz
-rw-r--r-- root/root ./usr/share/quillet/grafana/quillet.json
-rw-r--r-- root/root ./usr/share/quillet/prometheus/quillet.rules.yml
LIST
grep -v '^d' "$work/contents" | grep -v '^-' && fail "unexpected entry kinds in the package"
grep -v '/$' "$work/contents" >"$work/files"
grep -v '/$' "$work/expected" | diff -u - "$work/files" || fail "package files differ from the expected list"
grep -qxF 'drwx------ root/root ./etc/quillet/tls/' "$work/contents" || fail "/etc/quillet/tls/ missing or not 0700"
awk '$1 ~ /^d/ && $2 != "root/root"' "$work/contents" | grep . && fail "directories not owned by root"

# The settings file is a conffile, so that an upgrade keeps the administrator's edits.
dpkg-deb --info "$deb" conffiles >"$work/conffiles" || fail "no conffiles"
printf '/etc/quillet/quillet.env\n' | diff -u - "$work/conffiles" || fail "conffiles"
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >"$work/$script" || fail "no $script"
  sh -n "$work/$script" || fail "$script does not parse"
done
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" | grep -E "^ +[0-9]+ bytes, +[0-9]+ lines +\\* +$script " >/dev/null ||
    fail "$script not executable"
done

# Installed files are the sources' own.
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root/lib/systemd/system/quillet.service" "$src/deploy/quillet.service" || fail "unit differs"
cmp "$work/root/lib/systemd/system/quillet@.service" "$src/deploy/quillet@.service" || fail "template unit differs"
cmp "$work/root/etc/quillet/quillet.env" "$src/deploy/quillet.env" || fail "environment file differs"
cmp "$work/root/usr/share/doc/quillet/copyright" "$src/deploy/debian/copyright" || fail "copyright differs"
cmp "$work/root/usr/share/quillet/prometheus/quillet.rules.yml" "$src/deploy/prometheus/quillet.rules.yml" ||
  fail "rules differ"
cmp "$work/root/usr/share/quillet/grafana/quillet.json" "$src/deploy/grafana/quillet.json" || fail "dashboard differs"

# The manual pages are the sources, compressed without a name or a time stamp (gzip -n), and
# man reads them where they are installed.
for page in man8/quillet.8 man1/quilletctl.1; do
  gz="$work/root/usr/share/man/$page.gz"
  gzip -dc "$gz" | cmp - "$src/docs/man/${page#*/}" || fail "$page differs from its source"
  # Header: magic, method, flags (no FNAME), four bytes of MTIME that are all zero.
  [ "$(head -c 8 "$gz" | od -An -tx1 | tr -d ' \n')" = 1f8b080000000000 ] ||
    fail "$page.gz carries a name or a time stamp"
  MANWIDTH=80 man -l "$gz" >"$work/man.out" 2>"$work/man.err" || fail "man cannot read $page.gz"
  grep -q '^NAME' "$work/man.out" || fail "$page.gz renders no NAME section"
  [ ! -s "$work/man.err" ] || fail "man warns about $page.gz: $(cat "$work/man.err")"
done

# The packaged binary runs and reports the package's version: with no settings it announces
# itself, then stops on the missing target.
bin="$work/root/usr/bin/quillet"
status=0
env -i "$bin" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "packaged binary exited with $status"
head -n1 "$work/out" | grep "\"msg\":\"quillet starting\",\"version\":\"$version\"" >/dev/null ||
  fail "binary reports another version: $(head -n1 "$work/out")"
grep -q 'FORWARD_TARGET is required' "$work/err" || fail "unexpected start failure: $(cat "$work/err")"
ctl="$work/root/usr/bin/quilletctl"
[ "$(env -i "$ctl" --version)" = "quilletctl $version" ] || fail "quilletctl reports $(env -i "$ctl" --version)"

# Every shared library the binaries need is provided by a package named in Depends.
depends=$(field Depends)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
needed=$( (readelf -d "$bin"; readelf -d "$ctl") | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
[ -n "$needed" ] || fail "no shared libraries found in the binaries"
# One look-up for all of them: "package:arch: /usr/lib/<multiarch>/libfoo.so.N" per file.
patterns=()
for so in $needed; do patterns+=("*/$so"); done
dpkg-query -S "${patterns[@]}" 2>/dev/null >"$work/owners" || true
for so in $needed; do
  owner=$(awk -F': ' -v m="$multiarch" -v so="$so" \
    '$2 ~ "^(/usr)?/lib/" m "/" && substr($2, length($2) - length(so)) == "/" so {sub(/:.*/, "", $1); print $1; exit}' \
    "$work/owners")
  [ -n "$owner" ] || fail "no installed package provides $so"
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//; s/:.*//' | grep -xF "$owner" >/dev/null ||
    fail "$so comes from $owner, which Depends does not name: $depends"
done
echo "package $(basename "$deb"): files, conffile, version $version, depends: $depends"
