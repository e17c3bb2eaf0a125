#!/usr/bin/env bash
# Checks the shipped environment file against the relay: as shipped (nothing filled in) it stops
# the relay with the missing target; every default it documents, uncommented, is a value the
# relay takes without complaint and that gives the same configuration as leaving it unset.
#   env_test.sh <quillet binary> <quillet.env>
set -euo pipefail
bin=$1
envfile=$2
work=$(mktemp -d -t quillet-env.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# Settings lines as systemd reads them: NAME=value, and the documented defaults as #NAME=value.
set_lines=$(grep -E '^[A-Z][A-Z0-9_]*=' "$envfile" || true)
default_lines=$(sed -n 's/^#\([A-Z][A-Z0-9_]*=.*\)$/\1/p' "$envfile")
[ -n "$default_lines" ] || fail "no documented defaults found"
dups=$(printf '%s\n%s\n' "$set_lines" "$default_lines" | sed 's/=.*//' | sort | uniq -d)
[ -z "$dups" ] || fail "variables listed twice: $dups"
for required in FORWARD_TARGET ADMIN_TOKEN; do
  printf '%s\n' "$set_lines" | grep -qx "$required=" || fail "$required= is not left for the administrator to fill in"
done

# As shipped, the relay refuses to start and says why.
status=0
env -i PATH="$PATH" $set_lines "$bin" >"$work/shipped.out" 2>"$work/shipped.err" || status=$?
[ "$status" -eq 1 ] || fail "the unedited file let the relay exit with $status"
grep -q 'Invalid configuration: FORWARD_TARGET is required' "$work/shipped.err" ||
  fail "unexpected refusal: $(cat "$work/shipped.err")"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
mkdir -p "$work/a" "$work/b"
# run <name> [NAME=value...]: starts the relay with those settings plus local ports, a database
# of its own and the required values, waits until it is up, stops it, and keeps its output.
run() {
  local name=$1 webhook admin metrics
  shift
  webhook=$(free_port) admin=$(free_port) metrics=$(free_port)
  env -i PATH="$PATH" "$@" \
    WEBHOOK_ADDR="127.0.0.1:$webhook" ADMIN_ADDR="127.0.0.1:$admin" \
    METRICS_ADDR="127.0.0.1:$metrics" DATABASE_PATH="$work/$name/queue.db" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" FORWARD_TARGET=http://127.0.0.1:9/ \
    ADMIN_TOKEN=env-test-token "$bin" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  for _ in $(seq 1 200); do
    grep -qs '"msg":"quillet started, waiting for signals"' "$work/$name.out" && break
    kill -0 "$pid" 2>/dev/null || fail "relay ($name) exited: $(cat "$work/$name.out" "$work/$name.err")"
    sleep 0.05
  done
  grep -q '"msg":"quillet started, waiting for signals"' "$work/$name.out" || fail "relay ($name) did not start"
  kill -TERM "$pid"
  local st=0
  wait "$pid" || st=$?
  pid=
  [ "$st" -eq 0 ] || fail "relay ($name) exited with $st: $(cat "$work/$name.err")"
}
# The two runs differ only in the documented defaults being set.
run a
# shellcheck disable=SC2086 # one word per NAME=value line; the defaults hold no blanks
run b $default_lines

[ ! -s "$work/b.err" ] || fail "the documented defaults gave warnings: $(cat "$work/b.err")"
config() { grep '"msg":"configuration loaded"' "$1" | sed 's/.*"msg":"configuration loaded",//; s/"[a-z_]*_addr":"[^"]*",//g; s/,"database":"[^"]*"//'; }
[ -n "$(config "$work/a.out")" ] || fail "no configuration record"
diff <(config "$work/a.out") <(config "$work/b.out") || fail "the documented defaults are not the relay's defaults"
echo "$(printf '%s\n' "$default_lines" | wc -l) documented defaults accepted; same configuration as unset"
