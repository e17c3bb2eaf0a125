#!/usr/bin/env bash
# Delivery benchmark with the queue on PostgreSQL: N queued messages of 1 KiB in a throwaway
# PostgreSQL 15 server, the relay started on them against nginx answering 200 on loopback and
# timed until the first N are gone; in the same run the bound, a libpq loop over the same rows
# and the same nginx that reads the queue oldest first and POSTs each body, deleting its row in a
# commit of its own with synchronous_commit off (a lost delete delivers a message again, as the
# SQLite store's unsynced marks may), the same loop with every delete waiting for the disk
# (synchronous_commit on, as the drain's marks on the lease's session do, so that a hand-over
# delivers at most one message again even when the server crashes), and the plain libcurl loop
# without any queue. Prints the rates, the relay's CPU time per delivered message and the ratios.
#
#   bench/pg_delivery_bench.sh [messages]   (default 10000; needs a Release build in build/
#                                            configured with -DQUILLET_BENCH=ON)
#
# QUILLET_BIN and BENCH_BIN name other binaries; BATCH (1000) and INTERVAL (10ms) set the relay's
# DRAIN_BATCH_SIZE and DRAIN_INTERVAL; ROUNDS (3) repeats the timings, the loops going first in
# every other round. SERVER_CPUS and LOAD_CPUS pin the relay and nginx (bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10000}
bytes=1024
batch=${BATCH:-1000}
interval=${INTERVAL:-10ms}
rounds=${ROUNDS:-3}
bin=${QUILLET_BIN:-build/quillet}
helper=${BENCH_BIN:-build/bench/delivery_bench}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build -DCMAKE_BUILD_TYPE=Release" >&2; exit 1; }
[ -x "$helper" ] || { echo "build the helper: scripts/build build -DQUILLET_BENCH=ON -- delivery_bench" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup pg-delivery-bench
pg_start
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ticks=$(getconf CLK_TCK)
dbs=0
fresh_db() { dbs=$((dbs + 1)); pg_sql "CREATE DATABASE bench$dbs" > /dev/null; echo "bench$dbs"; }

# nginx reads the whole body before it answers 200, as a real target would.
ng=$(free_port)
nginx_start "$ng" "
    listen 127.0.0.1:$ng;
    location / { echo_read_request_body; echo_status 200; echo -n \"OK\"; }" \
  "client_body_buffer_size 64k; keepalive_requests 1000000;" 1
url="http://127.0.0.1:$ng/sink"

relay_round() { # -> $work/relay.result
  local db t0 t1 pid cpu user s0 s1
  db=$(fresh_db)
  "$helper" fill-pg "$(pg_url "$db")" "$n" "$bytes"
  t0=$(date +%s%N)
  s0=$(pg_cpu)
  on_server_cpus env -i PATH="$PATH" FORWARD_TARGET="$url" ADMIN_TOKEN=bench TLS_ENABLED=false \
    DATABASE_URL="$(pg_url "$db")" WEBHOOK_ADDR="127.0.0.1:$(free_port)" ADMIN_ADDR="127.0.0.1:$(free_port)" \
    METRICS_ADDR="127.0.0.1:$(free_port)" DRAIN_BATCH_SIZE="$batch" DRAIN_INTERVAL="$interval" "$bin" \
    > "$work/relay.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  "$helper" wait-gone-pg "$(pg_url "$db")" "$n" 600
  t1=$(date +%s%N)
  s1=$(pg_cpu)
  cpu=$(awk -v t="$ticks" '{printf "%.3f", ($14 + $15) / t}' "/proc/$pid/stat")
  user=$(awk -v t="$ticks" '{printf "%.3f", $14 / t}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local forwarded
  forwarded=$(grep -c '"msg":"message forwarded"' "$work/relay.log" || true)
  [ "$forwarded" -ge "$n" ] || echo "only $forwarded of $n forwarded" >&2
  awk -v a="$t0" -v b="$t1" -v c="$cpu" -v u="$user" -v s="$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b - a}')" \
    'BEGIN{printf "seconds=%.6f cpu=%s user=%s server=%s\n", (b - a) / 1e9, c, u, s}' > "$work/relay.result"
  pg_sql "DROP DATABASE $db" > /dev/null
}

loop_round() { # $1: post-pg or post-pg-durable -> $work/$1.result
  local db s0 s1 out
  db=$(fresh_db)
  s0=$(pg_cpu)
  out=$("$helper" "$1" "$url" "$n" "$bytes" "$(pg_url "$db")")
  s1=$(pg_cpu)  # the loop's backend has gone: what outlived it, the WAL writer and the like
  echo "$out server_rest=$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b - a}')" > "$work/$1.result"
  pg_sql "DROP DATABASE $db" > /dev/null
}

printf 'messages %d of %d bytes, relay DRAIN_BATCH_SIZE=%s DRAIN_INTERVAL=%s, nginx on loopback, PostgreSQL 15\n' \
  "$n" "$bytes" "$batch" "$interval"
rr_sum=0 lr_sum=0
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then relay_round; fi
  loop_round post-pg
  loop_round post-pg-durable
  plain=$("$helper" post "$url" "$n" "$bytes")
  if [ $((r % 2)) = 0 ]; then relay_round; fi
  rel=$(cat "$work/relay.result"); lp=$(cat "$work/post-pg.result"); dl=$(cat "$work/post-pg-durable.result")
  awk -v n="$n" -v r="$r" -v rs="$(echo "$rel" | field seconds)" -v rc="$(echo "$rel" | field cpu)" \
    -v rsv="$(echo "$rel" | field server)" -v ls="$(echo "$lp" | field seconds)" -v lc="$(echo "$lp" | field cpu)" \
    -v ds="$(echo "$dl" | field seconds)" -v ps="$(echo "$plain" | field seconds)" 'BEGIN{
    rr = n / rs; lr = n / ls; dr = n / ds; pr = n / ps
    printf "round %d: relay %6.0f msg/s | libpq delete loop %6.0f msg/s | durable loop %6.0f msg/s | plain loop %6.0f msg/s\n",
      r, rr, lr, dr, pr
    printf "         relay/loop %.3f | relay/durable loop %.3f | relay/plain %.3f\n", rr / lr, rr / dr, rr / pr
    printf "         CPU per message: relay %4.0f us (server %4.0f us) | libpq loop %4.0f us\n",
      rc / n * 1e6, rsv / n * 1e6, lc / n * 1e6 }'
done
