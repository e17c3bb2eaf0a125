#!/usr/bin/env bash
# HTTP/2 intake benchmark: h2load POSTs the intake benchmark's 1 KiB SOAP body to /webhook over
# TLS, 64 connections with 10 concurrent streams each, the same number of requests to the relay
# and to nginx with HTTP/2 (which reads the whole body before answering 202), in the same run.
# Prints both rates, their ratio, the relay's CPU time per accepted request, and checks that
# every 202 is a row in the relay's database.
#
#   bench/h2_bench.sh [requests] [runs]     (needs a Release build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-100000}
runs=${2:-1}
conns=64
streams=10
threads=2
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup h2-bench

# The body of bench/intake_bench.sh.
soap_body 1024 "$work/body.xml"


ng_port=$(free_port)
nginx_start "$ng_port" "
    listen 127.0.0.1:$ng_port ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { echo_read_request_body; echo_status 202; echo -n \"Accepted\"; }" \
  "client_max_body_size 2m; client_body_buffer_size 64k;"

relay_pid=
start_relay() { # $1 port $2 db
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED=true \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$2" \
    WEBHOOK_ADDR="127.0.0.1:$1" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    CIRCUIT_PROBE_INTERVAL=1h DRAIN_INTERVAL=1h "$bin" > "$work/relay-$1.log" 2>&1 &
  relay_pid=$!
  pids+=($relay_pid)
  wait_port "$1"
}

# user + system CPU of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

load() { # $1 url -> "accepted seconds" (2xx answers, wall time of the run)
  local out
  out=$(h2load -n "$requests" -c "$conns" -m "$streams" -t "$threads" -d "$work/body.xml" \
    -H 'content-type: text/xml; charset=utf-8' -H 'soapaction: urn:quillet:bench#Notify' "$1")
  local ok secs
  ok=$(echo "$out" | sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p')
  secs=$(echo "$out" | sed -n 's/^finished in \([0-9.]*\)\(m\?s\).*/\1 \2/p' |
    awk '{print ($2 == "ms") ? $1 / 1000 : $1}')
  echo "$ok $secs"
}

hz=$(getconf CLK_TCK)
for run in $(seq 1 "$runs"); do
  port=$(free_port)
  db="$work/queue-$run.db"
  start_relay "$port" "$db"
  before=$(cpu_ticks "$relay_pid")
  read -r ra rs < <(load "https://127.0.0.1:$port/webhook")
  after=$(cpu_ticks "$relay_pid")
  read -r na ns < <(load "https://127.0.0.1:$ng_port/webhook")
  kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
  rows=$(sqlite3 "$db" 'select count(*) from queue')
  rrate=$(awk -v a="$ra" -v s="$rs" 'BEGIN{printf "%.0f", a/s}')
  nrate=$(awk -v a="$na" -v s="$ns" 'BEGIN{printf "%.0f", a/s}')
  ratio=$(awk -v r="$rrate" -v n="$nrate" 'BEGIN{printf "%.3f", r/n}')
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v a="$ra" 'BEGIN{printf "%.1f", t / hz / a * 1e6}')
  printf 'h2 tls relay %8s req/s (%s us CPU/request) | nginx %8s req/s | ratio %s | 202s %s rows %s %s\n' \
    "$rrate" "$cpu" "$nrate" "$ratio" "$ra" "$rows" "$([ "$ra" = "$rows" ] && echo OK || echo MISMATCH)"
done
