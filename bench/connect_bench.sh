#!/usr/bin/env bash
# Connection set-up benchmark: every webhook on a new connection. wrk POSTs a 1 KiB SOAP body to
# /webhook with "Connection: close" (plain HTTP, then TLS 1.3), and `openssl s_time` opens TLS 1.3
# and TLS 1.2 connections with a full handshake each (-new) and with the session of the first
# (-reuse), GET /health, against the relay and against nginx (echo_read_request_body, answering
# 202; same certificate, TLS 1.2 and 1.3 on both) in the same run.
#
# A row with kept-alive connections shows what the same requests cost without their connections.
# Prints per case: connections (= requests) per second, mean and p99 latency where the client
# gives them, the relay's and nginx's CPU time per connection, how many sessions each server
# resumed in the -reuse rows, and the relay/nginx rate ratio.
#
#   bench/connect_bench.sh [seconds]        (default 10; needs a Release build in build/)
# CONNS (default 32) and THREADS (default 2) set wrk's load; STIME (default 2) how many s_time
# clients run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${CONNS:-32}
threads=${THREADS:-2}
stime_clients=${STIME:-2}
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup connect-bench

soap_body 1024 "$work/body.xml"
wrk_webhook_script "$work/body.xml" "$work/post.lua" \
  'if os.getenv("KEEPALIVE") == nil then wrk.headers["Connection"] = "close" end'

ng_plain=$(free_port); ng_tls=$(free_port)
nginx_start "$ng_plain" "
    listen 127.0.0.1:$ng_plain;
    listen 127.0.0.1:$ng_tls ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_session_cache shared:SSL:10m;
    location / { echo_read_request_body; echo_status 202; echo -n \"Accepted\"; }" \
  "client_body_buffer_size 64k;"

relay_plain=$(free_port); relay_tls=$(free_port)
start_relay() { # $1 tls(true/false) $2 port
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED="$1" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$work/queue-$2.db" \
    WEBHOOK_ADDR="127.0.0.1:$2" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    CIRCUIT_PROBE_INTERVAL=1h DRAIN_INTERVAL=1h "$bin" > "$work/relay-$2.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$2"
}
start_relay false "$relay_plain"; pid_plain=$relay_pid
start_relay true "$relay_tls"; pid_tls=$relay_pid

field() { sed -n "s/.*[ ^]$1=\([0-9.]*\).*/\1/p"; }
now() { date +%s.%N; }

# wrk with Connection: close (kept-alive connections with KEEPALIVE=1) -> "n seconds mean_ms p99_ms -"
run_wrk() { # $1 url
  local r
  r=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/post.lua" "$1" | grep '^RESULT')
  echo "$(echo "$r" | field accepted) $(echo "$r" | field seconds) $(echo "$r" | field mean_ms) $(echo "$r" | field p99_ms) -"
}

# STIME s_time clients side by side -> "n seconds mean_ms - reused"
run_stime() { # $1 port $2 -new|-reuse [$3 protocol flag, e.g. -tls1_2]
  local t0 t1 i n=0 reused=0 out clients=()
  t0=$(now)
  for i in $(seq 1 "$stime_clients"); do
    openssl s_time -connect "127.0.0.1:$1" "$2" ${3:-} -time "$secs" -www /health > "$work/stime-$i.out" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  t1=$(now)
  for i in $(seq 1 "$stime_clients"); do
    out="$work/stime-$i.out"
    n=$((n + $(sed -n 's/^\([0-9]*\) connections in [0-9]* real seconds.*/\1/p' "$out" | tail -1)))
    reused=$((reused + $( (grep -E '^[r*.]+$' "$out" || true) | tr -cd 'r' | wc -c)))
  done
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v c="$stime_clients" -v r="$reused" \
    'BEGIN { printf "%d %.3f %.3f - %d\n", n, t1 - t0, (t1 - t0) * c * 1000 / n, r }'
}

printf '%-22s | %-40s | %-40s | %s\n' case "relay conn/s  mean ms  p99 ms  CPU us/conn" \
  "nginx conn/s  mean ms  p99 ms  CPU us/conn" "relay/nginx rate (resumed relay/nginx)"
row() { # $1 name $2 relay pid $3... command for the relay, then "--", the command for nginx
  local name=$1 rpid=$2
  shift 2
  local rcmd=() ncmd=()
  while [ "$1" != -- ]; do rcmd+=("$1"); shift; done
  shift
  ncmd=("$@")
  local c0 c1 n0 n1 r n
  c0=$(cpu_of "$rpid"); r=$("${rcmd[@]}"); c1=$(cpu_of "$rpid")
  n0=$(cpu_of "${ng_procs[@]}"); n=$("${ncmd[@]}"); n1=$(cpu_of "${ng_procs[@]}")
  awk -v name="$name" -v r="$r" -v n="$n" -v rc="$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b-a}')" \
    -v nc="$(awk -v a="$n0" -v b="$n1" 'BEGIN{print b-a}')" 'BEGIN {
      split(r, R, " "); split(n, N, " ")
      rrate = R[1] / R[2]; nrate = N[1] / N[2]
      printf "%-22s | %9.0f %9s %7s %9.1f     | %9.0f %9s %7s %9.1f     | %.2f", name,
        rrate, R[3], R[4], rc * 1e6 / R[1], nrate, N[3], N[4], nc * 1e6 / N[1], rrate / nrate
      if (R[5] != "-") printf " (%d/%d of %d/%d resumed)", R[5], N[5], R[1], N[1]
      printf "\n"
    }'
}

row "plain, wrk close" "$pid_plain" run_wrk "http://127.0.0.1:$relay_plain/webhook" -- \
  run_wrk "http://127.0.0.1:$ng_plain/webhook"
# The same requests on kept-alive connections: what a request costs without its connection.
KEEPALIVE=1 row "plain, wrk keep-alive" "$pid_plain" run_wrk "http://127.0.0.1:$relay_plain/webhook" -- \
  run_wrk "http://127.0.0.1:$ng_plain/webhook"
row "TLS 1.3, wrk close" "$pid_tls" run_wrk "https://127.0.0.1:$relay_tls/webhook" -- \
  run_wrk "https://127.0.0.1:$ng_tls/webhook"
row "TLS 1.3, s_time -new" "$pid_tls" run_stime "$relay_tls" -new -- run_stime "$ng_tls" -new
row "TLS 1.3, s_time -reuse" "$pid_tls" run_stime "$relay_tls" -reuse -- run_stime "$ng_tls" -reuse
row "TLS 1.2, s_time -new" "$pid_tls" run_stime "$relay_tls" -new -tls1_2 -- run_stime "$ng_tls" -new -tls1_2
row "TLS 1.2, s_time -reuse" "$pid_tls" run_stime "$relay_tls" -reuse -tls1_2 -- \
  run_stime "$ng_tls" -reuse -tls1_2
for port in "$relay_plain" "$relay_tls"; do
  echo "relay on $port stored $(sqlite3 "$work/queue-$port.db" 'select count(*) from queue') rows"
done
