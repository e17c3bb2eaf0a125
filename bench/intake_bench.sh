#!/usr/bin/env bash
# Intake benchmark: wrk POSTs a SOAP body of 1 KiB, 16 KiB and 256 KiB to /webhook on the relay
# and on nginx (which reads the whole body before answering 202), with 16, 64 and 256
# connections, plain HTTP and TLS, in the same run; and SQLite alone stores rows of the same size
# (the queue's schema and INSERT, 64 rows per commit, WAL, synchronous FULL).
#
# Prints per case: accepted requests per second and p99 for both servers, the rate ratio
# relay/nginx, the CPU time per accepted request of each (process CPU over the run divided by the
# 202s), the relay's CPU against nginx's + SQLite's per row, the relay's rate against SQLite's,
# and checks that the relay's database holds a row for every 202 (and at most one more per
# connection: requests still in flight when wrk stops are stored but their 202s not counted).
# Each server gets two seconds of the same load first, not measured.
# nginx offers TLS 1.3, as the relay does (bench/lib.sh).
#
# A shared machine drifts from minute to minute, so each case runs in ROUNDS rounds (default 3):
# SQLite alone, then the relay (started afresh on an empty queue) and nginx, taking turns at
# going first. The figures pool the
# rounds: all requests over all seconds, all CPU time over all requests, the worst p99.
#
#   [ROUNDS=n] [CONNS="16 64 256"] bench/intake_bench.sh [seconds] [sizes...]
#                                               (default 10 s; 1024 16384 262144)
#
# SERVER_CPUS and LOAD_CPUS (taskset lists) pin the servers and wrk to cores of their own, e.g.
# SERVER_CPUS=0,1 LOAD_CPUS=2,3.
#
# Needs a Release build with the benchmarks: scripts/build build -DCMAKE_BUILD_TYPE=Release
# -DQUILLET_BENCH=ON -- quillet sqlite_rows_bench
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024 16384 262144)
conns_axis=${CONNS:-16 64 256}
rounds=${ROUNDS:-3}
threads=${THREADS:-2}
bin=${QUILLET_BIN:-build/quillet}
rows_bin=${ROWS_BIN:-build/bench/sqlite_rows_bench}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
[ -x "$rows_bin" ] || { echo "build $rows_bin first (-DQUILLET_BENCH=ON)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup intake-bench

# nginx, unprivileged, its own prefix (bench/lib.sh).
ng_plain=$(free_port); ng_tls=$(free_port)
nginx_webhook_start "$ng_plain" "$ng_tls"

run() { # $1 url $2 script -> prints the RESULT line
  on_load_cpus wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$2" "$1" | grep '^RESULT'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
# Two seconds of the same load before each measured run, so that both servers are measured warm
# (connections open, memory grown, caches filled).
warm() { on_load_cpus wrk -t"$threads" -c"$conns" -d2s -s "$2" "$1" > /dev/null; sleep 0.3; }

printf '%-5s %-6s %-5s | %-22s | %-22s | %-6s | %-28s | %-20s | %s\n' conns size mode "relay req/s  p99 ms" "nginx req/s  p99 ms" ratio \
  "CPU us/req relay nginx" "SQLite rows/s us/row" "relay/(nginx+SQLite) CPU, relay/SQLite rate, rows"
for conns in $conns_axis; do
for size in "${sizes[@]}"; do
  soap_body "$size" "$work/body-$size.xml"
  wrk_webhook_script "$work/body-$size.xml" "$work/post-$size.lua"
  for mode in plain tls; do
    tls=false; scheme=http; ngp=$ng_plain
    [ "$mode" = tls ] && { tls=true; scheme=https; ngp=$ng_tls; }
    # Sums over the rounds: requests, seconds, CPU seconds; the worst p99 of each server.
    ra=0 rs=0 rc=0 rp=0 na=0 ns=0 nc=0 np=0 sq_rows=0 sq_secs=0 sq_cpu=0 rows=0
    for round in $(seq "$rounds"); do
      # SQLite alone, then both servers, the one that went first last time going second.
      mkdir -p "$work/rows-$size"
      sq=$(on_server_cpus "$rows_bin" "$work/rows-$size" "$size" "$secs" 64)
      rm -rf "$work/rows-$size"
      sq_r=$(echo "$sq" | field rate); sq_c=$(echo "$sq" | field cpu_us_per_row)
      sq_rows=$(awk -v a="$sq_rows" -v r="$sq_r" -v s="$secs" 'BEGIN{print a + r * s}')
      sq_cpu=$(awk -v a="$sq_cpu" -v r="$sq_r" -v s="$secs" -v c="$sq_c" 'BEGIN{print a + r * s * c}')
      order="relay nginx"; [ $((round % 2)) -eq 0 ] && order="nginx relay"
      for who in $order; do
        if [ "$who" = relay ]; then
          # A fresh relay and queue each round, as SQLite gets a fresh database: a queue that
          # grew through the earlier rounds would measure the disk's write-back instead.
          port=$(free_port)
          db="$work/queue-$mode-$size.db"
          intake_relay_start "$tls" "$port" "$db"
          warm "$scheme://127.0.0.1:$port/webhook" "$work/post-$size.lua"
          rows0=$(sqlite3 "$db" 'select count(*) from queue')
          c0=$(cpu_of "$relay_pid")
          out=$(run "$scheme://127.0.0.1:$port/webhook" "$work/post-$size.lua")
          c1=$(cpu_of "$relay_pid")
          a=$(echo "$out" | field accepted)
          got=$(( $(sqlite3 "$db" 'select count(*) from queue') - rows0 ))
          # Requests still in flight when wrk stops are stored but their 202s not counted.
          if [ "$got" -lt "$a" ] || [ "$got" -gt $((a + conns)) ]; then rows=-1; fi
          ra=$((ra + a)); rs=$(awk -v x="$rs" -v y="$(echo "$out" | field seconds)" 'BEGIN{print x + y}')
          rc=$(awk -v x="$rc" -v a="$c0" -v b="$c1" 'BEGIN{print x + b - a}')
          rp=$(awk -v x="$rp" -v y="$(echo "$out" | field p99_ms)" 'BEGIN{print (y > x ? y : x)}')
          [ "$rows" -ge 0 ] && rows=$((rows + got))
          kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
          rm -f "$db" "$db-wal" "$db-shm"
        else
          warm "$scheme://127.0.0.1:$ngp/webhook" "$work/post-$size.lua"
          n0=$(cpu_of "${ng_procs[@]}")
          out=$(run "$scheme://127.0.0.1:$ngp/webhook" "$work/post-$size.lua")
          n1=$(cpu_of "${ng_procs[@]}")
          na=$((na + $(echo "$out" | field accepted))); ns=$(awk -v x="$ns" -v y="$(echo "$out" | field seconds)" 'BEGIN{print x + y}')
          nc=$(awk -v x="$nc" -v a="$n0" -v b="$n1" 'BEGIN{print x + b - a}')
          np=$(awk -v x="$np" -v y="$(echo "$out" | field p99_ms)" 'BEGIN{print (y > x ? y : x)}')
        fi
      done
    done
    awk -v conns="$conns" -v size="$size" -v mode="$mode" -v ra="$ra" -v rs="$rs" -v rp="$rp" -v na="$na" -v ns="$ns" -v np="$np" \
      -v rc="$rc" -v nc="$nc" -v sqn="$sq_rows" -v sqs="$((secs * rounds))" -v sqc="$sq_cpu" -v rows="$rows" 'BEGIN {
        rrate = ra / rs; nrate = na / ns; sr = sqn / sqs; sc = sqc / sqn
        rcpu = rc * 1e6 / ra; ncpu = nc * 1e6 / na
        printf "%-5d %-6d %-5s | %9.0f %9.2f    | %9.0f %9.2f    | %6.3f | %9.1f %9.1f          | %8.0f %7.1f     | %.2fx, %.2f, %s\n",
          conns, size, mode, rrate, rp, nrate, np, rrate / nrate, rcpu, ncpu, sr, sc, rcpu / (ncpu + sc), rrate / sr,
          (rows >= 0 ? sprintf("%d rows for %d 202s OK", rows, ra) : sprintf("MISMATCH: fewer rows than 202s in a round"))
      }'
  done
done
done
