#!/usr/bin/env bash
# Intake benchmark: wrk POSTs a 1 KiB SOAP body to /webhook on the relay and on nginx (which reads
# the whole body before answering 202), 64 connections, plain HTTP and TLS, in the same run.
# Prints accepted requests per second, p99 latency, the ratio relay/nginx, and checks that the
# number of rows in the relay's database equals the number of 202 answers.
#
#   bench/intake_bench.sh [seconds]        (needs a Release build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=64
threads=2
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup intake-bench

# A 1 KiB SOAP envelope.
pad=$(head -c 2000 /dev/zero | tr '\0' 'x')
envelope="<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Notify><Data>"
tail="</Data></Notify></soap:Body></soap:Envelope>"
fill=$((1024 - ${#envelope} - ${#tail}))
body="$envelope${pad:0:$fill}$tail"
printf '%s' "$body" > "$work/body.xml"

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.path = "/webhook"
local f = io.open("$work/body.xml", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = "urn:quillet:bench#Notify"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) accepted = 0; other = 0 end
function response(status, headers, body)
  if status == 202 then accepted = accepted + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local a, o = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("accepted"); o = o + t:get("other") end
  io.write(string.format("RESULT accepted=%d other=%d seconds=%.3f p99_ms=%.3f errors=%d\n",
    a, o, summary.duration / 1e6, latency:percentile(99) / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA

wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# nginx, unprivileged, its own prefix; echo_read_request_body makes it read the body first.
ng_plain=$(free_port); ng_tls=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<NGX
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_max_body_size 2m;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$ng_plain;
    listen 127.0.0.1:$ng_tls ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { echo_read_request_body; echo_status 202; echo -n "Accepted"; }
  }
}
NGX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

start_relay() { # $1 tls(true/false) $2 port $3 db
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED="$1" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$3" \
    WEBHOOK_ADDR="127.0.0.1:$2" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    CIRCUIT_PROBE_INTERVAL=1h DRAIN_INTERVAL=1h "$bin" > "$work/relay-$2.log" 2>&1 &
  pids+=($!)
  wait_port "$2"
}

run() { # $1 url -> prints the RESULT line
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/post.lua" "$1" | grep '^RESULT'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

wait_port "$ng_plain"
for mode in plain tls; do
  port=$(free_port)
  db="$work/queue-$mode.db"
  if [ "$mode" = tls ]; then start_relay true "$port" "$db"; scheme=https; ngp=$ng_tls
  else start_relay false "$port" "$db"; scheme=http; ngp=$ng_plain; fi
  relay=$(run "$scheme://127.0.0.1:$port/webhook")
  nginx_r=$(run "$scheme://127.0.0.1:$ngp/webhook")
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
  ra=$(echo "$relay" | field accepted); rs=$(echo "$relay" | field seconds); rp=$(echo "$relay" | field p99_ms)
  na=$(echo "$nginx_r" | field accepted); ns=$(echo "$nginx_r" | field seconds); np=$(echo "$nginx_r" | field p99_ms)
  rows=$(sqlite3 "$db" 'select count(*) from queue')
  rrate=$(awk -v a="$ra" -v s="$rs" 'BEGIN{printf "%.0f", a/s}')
  nrate=$(awk -v a="$na" -v s="$ns" 'BEGIN{printf "%.0f", a/s}')
  ratio=$(awk -v r="$rrate" -v n="$nrate" 'BEGIN{printf "%.3f", r/n}')
  printf '%-5s relay %8s req/s p99 %7s ms | nginx %8s req/s p99 %7s ms | ratio %s | 202s %s rows %s %s\n' \
    "$mode" "$rrate" "$rp" "$nrate" "$np" "$ratio" "$ra" "$rows" "$([ "$ra" = "$rows" ] && echo OK || echo MISMATCH)"
done
