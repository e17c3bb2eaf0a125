#!/usr/bin/env bash
# Delivery benchmark: N queued messages of 1 KiB, the relay started on them against nginx
# answering 200 on loopback, timed until the queue is empty; in the same run two libcurl loops
# over the same N bodies and the same nginx: plain POSTs on one kept-alive connection, and the
# same POSTs each followed by a durable delete from a SQLite WAL queue (synchronous FULL, one
# commit per row), the bound for strictly sequential delivery. Prints the three rates, the relay's
# CPU time per delivered message and the ratios.
#
#   bench/delivery_bench.sh [messages]      (default 10000; needs a Release build in build/
#                                            configured with -DQUILLET_BENCH=ON)
#
# QUILLET_BIN and BENCH_BIN name other binaries; BATCH (1000) and INTERVAL (10ms) set the relay's
# DRAIN_BATCH_SIZE and DRAIN_INTERVAL; ROUNDS (1) repeats the three timings.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-10000}
bytes=1024
batch=${BATCH:-1000}
interval=${INTERVAL:-10ms}
rounds=${ROUNDS:-1}
bin=${QUILLET_BIN:-build/quillet}
helper=${BENCH_BIN:-build/bench/delivery_bench}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build -DCMAKE_BUILD_TYPE=Release" >&2; exit 1; }
[ -x "$helper" ] || { echo "build the helper: scripts/build build -DQUILLET_BENCH=ON -- delivery_bench" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup delivery-bench
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
ticks=$(getconf CLK_TCK)

# nginx reads the whole body before it answers 200, as a real target would.
ng=$(free_port)
nginx_start "$ng" "
    listen 127.0.0.1:$ng;
    location / { echo_read_request_body; echo_status 200; echo -n \"OK\"; }" \
  "client_body_buffer_size 64k; keepalive_requests 1000000;" 1
url="http://127.0.0.1:$ng/sink"

relay_round() { # writes "seconds=<s> cpu=<s> user=<s>" to $work/relay.result
  local db="$work/queue.db"
  rm -f "$db" "$db-wal" "$db-shm"
  "$helper" fill "$db" "$n" "$bytes"
  local t0 t1 pid cpu user wport aport mport
  wport=$(free_port); aport=$(free_port); mport=$(free_port)
  t0=$(date +%s%N)
  env -i PATH="$PATH" FORWARD_TARGET="$url" ADMIN_TOKEN=bench TLS_ENABLED=false DATABASE_PATH="$db" \
    WEBHOOK_ADDR="127.0.0.1:$wport" ADMIN_ADDR="127.0.0.1:$aport" METRICS_ADDR="127.0.0.1:$mport" \
    DRAIN_BATCH_SIZE="$batch" DRAIN_INTERVAL="$interval" "$bin" > "$work/relay.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  "$helper" wait-empty "$db" 600
  t1=$(date +%s%N)
  cpu=$(awk -v t="$ticks" '{printf "%.3f", ($14 + $15) / t}' "/proc/$pid/stat")
  user=$(awk -v t="$ticks" '{printf "%.3f", $14 / t}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local forwarded
  forwarded=$(grep -c '"msg":"message forwarded"' "$work/relay.log" || true)
  [ "$forwarded" -ge "$n" ] || echo "only $forwarded of $n forwarded" >&2
  awk -v a="$t0" -v b="$t1" -v c="$cpu" -v u="$user" 'BEGIN{printf "seconds=%.6f cpu=%s user=%s\n", (b - a) / 1e9, c, u}' \
    > "$work/relay.result"
}

printf 'messages %d of %d bytes, relay DRAIN_BATCH_SIZE=%s DRAIN_INTERVAL=%s, nginx on loopback\n' \
  "$n" "$bytes" "$batch" "$interval"
for r in $(seq 1 "$rounds"); do
  # The disk's speed drifts with the neighbours' load: even rounds run the loops first.
  if [ $((r % 2)) = 1 ]; then relay_round; fi
  plain=$("$helper" post "$url" "$n" "$bytes")
  rm -f "$work/durable.db"*
  durable=$("$helper" post-durable "$url" "$n" "$bytes" "$work/durable.db")
  if [ $((r % 2)) = 0 ]; then relay_round; fi
  rel=$(cat "$work/relay.result")
  rs=$(echo "$rel" | field seconds); rc=$(echo "$rel" | field cpu); ru=$(echo "$rel" | field user)
  ps=$(echo "$plain" | field seconds); pc=$(echo "$plain" | field cpu); pu=$(echo "$plain" | field user)
  ds=$(echo "$durable" | field seconds); dc=$(echo "$durable" | field cpu); du=$(echo "$durable" | field user)
  awk -v n="$n" -v r="$r" -v rs="$rs" -v rc="$rc" -v ru="$ru" -v ps="$ps" -v pc="$pc" -v pu="$pu" \
      -v ds="$ds" -v dc="$dc" -v du="$du" 'BEGIN{
    rr = n / rs; pr = n / ps; dr = n / ds
    printf "round %d: relay %6.0f msg/s | plain loop %6.0f msg/s | durable loop %6.0f msg/s | relay/durable %.3f | relay/plain %.3f | durable/plain %.3f\n",
      r, rr, pr, dr, rr / dr, rr / pr, dr / pr
    printf "         CPU per message (user+system, user): relay %4.0f, %3.0f us | plain loop %4.0f, %3.0f us | durable loop %4.0f, %3.0f us\n",
      rc / n * 1e6, ru / n * 1e6, pc / n * 1e6, pu / n * 1e6, dc / n * 1e6, du / n * 1e6 }'
done
