#!/usr/bin/env bash
# The manual pages: groff and man render them without a warning at several widths, whatis can
# read their NAME lines, the build compressed exactly them, and quilletctl(1) describes every
# command and option that quilletctl --help lists.
#   man_test.sh <source dir> <directory of the compressed pages> <quilletctl binary>
set -euo pipefail
src=$1
mandir=$2
ctl=$3
work=$(mktemp -d -t quillet-man.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for page in quillet.8 quilletctl.1; do
  file="$src/docs/man/$page"
  groff -man -Tutf8 -ww -z "$file" 2>"$work/groff.err" || fail "groff fails on $page"
  [ ! -s "$work/groff.err" ] || fail "groff warns about $page: $(cat "$work/groff.err")"
  for width in 60 80 132; do
    MANWIDTH=$width man --warnings=all -l "$file" >"$work/$page.txt" 2>"$work/man.err" ||
      fail "man fails on $page at width $width"
    [ ! -s "$work/man.err" ] || fail "man warns about $page at width $width: $(cat "$work/man.err")"
  done
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" "$work/$page.txt" || fail "$page has no $section section"
  done
  lexgrog "$file" | grep -F ": \"${page%.*} - " >/dev/null || fail "whatis cannot read the NAME line of $page"
  gzip -dc "$mandir/$page.gz" | cmp -s - "$file" || fail "$mandir/$page.gz is not the compressed $page"
done

# quilletctl(1) rendered wide, so that every tag stays on one line.
MANWIDTH=200 man -l "$src/docs/man/quilletctl.1" >"$work/ctl.txt" 2>/dev/null
"$ctl" --help >"$work/help.txt"
# "  queue show ID       one pending message ...": the words before the operands.
commands=$(sed -n '/^Commands:/,/^$/p' "$work/help.txt" | sed -nE 's/^  ([a-z][^ ]*( [^ ]+)*)  .*/\1/p' |
  awk '{ c = $1; for (i = 2; i <= NF && $i ~ /^[a-z-]+$/; i++) c = c " " $i; print c }')
[ "$(echo "$commands" | wc -l)" -ge 10 ] || fail "no commands found in quilletctl --help"
while read -r cmd; do
  grep -qE "^ {7}$cmd( |$)" "$work/ctl.txt" || fail "quilletctl(1) does not describe the command '$cmd'"
done <<<"$commands"
options=$(sed -n '/^Options/,/^$/p' "$work/help.txt" | grep -oE '^  (-h, )?--[a-z-]+' | grep -oE -- '--[a-z-]+')
for cmd in $(echo "$commands" | tr ' ' '_'); do
  "$ctl" $(echo "$cmd" | tr '_' ' ') --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '^  --[a-z-]+' |
    grep -oE -- '--[a-z-]+' >>"$work/options" || true
done
options=$(printf '%s\n' $options $(cat "$work/options") | sort -u)
for opt in $options; do
  grep -qE "^ {7}(-h, )?$opt( |$)" "$work/ctl.txt" || fail "quilletctl(1) does not describe the option $opt"
done
echo "manual pages render cleanly; quilletctl(1) covers $(echo "$commands" | wc -l) commands and $(echo "$options" | wc -l) options"
