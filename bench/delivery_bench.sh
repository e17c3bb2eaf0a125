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
#
# Then two more cases, each against its own baseline in the same run:
# - the drain with intake running: wrk posts 1 KiB webhooks at about half the rate the relay
#   takes in alone (measured first, 3 s; the pacing is calibrated by a paced run of 2 s), and the
#   relay is timed until the N queued before it started are delivered; the rate wrk got answered
#   is printed beside the one asked (INTAKE=0 skips this);
# - a target that writes its answer in two pieces with Nagle's algorithm on, like Python's
#   http.server (bench/http_target.py), against the same target writing once, N2 (2000)
#   messages each (TWO_PIECES=0 skips this).
# SERVER_CPUS and LOAD_CPUS pin the servers and the load generators (bench/lib.sh).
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

relay_round() { # [$1 target url] [$2 messages] [$3 wrk pause in ms, 0 for no intake] -> $work/relay.result
  local target=${1:-$url} count=${2:-$n} pause=${3:-0}
  local db="$work/queue.db"
  rm -f "$db" "$db-wal" "$db-shm"
  "$helper" fill "$db" "$count" "$bytes"
  local t0 t1 pid cpu user wport aport mport wrk_pid=
  wport=$(free_port); aport=$(free_port); mport=$(free_port)
  t0=$(date +%s%N)
  on_server_cpus env -i PATH="$PATH" FORWARD_TARGET="$target" ADMIN_TOKEN=bench TLS_ENABLED=false DATABASE_PATH="$db" \
    WEBHOOK_ADDR="127.0.0.1:$wport" ADMIN_ADDR="127.0.0.1:$aport" METRICS_ADDR="127.0.0.1:$mport" \
    DRAIN_BATCH_SIZE="$batch" DRAIN_INTERVAL="$interval" "$bin" > "$work/relay.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  if [ "$pause" -gt 0 ]; then
    wait_port "$wport"
    # paced_conns connections, each pausing $pause ms between its requests.
    intake_script "$pause"
    # Started without a subshell in between, so that $! is wrk itself; a job in the background
    # ignores SIGINT, and wrk needs it back to stop with its summary.
    local pin=()
    [ -n "${LOAD_CPUS:-}" ] && pin=(taskset -c "$LOAD_CPUS")
    "${pin[@]}" env --default-signal=INT wrk -t2 -c"$paced_conns" -d600s -s "$work/paced.lua" \
      "http://127.0.0.1:$wport/webhook" > "$work/paced.out" 2>&1 &
    wrk_pid=$!
    pids+=("$wrk_pid")
  fi
  "$helper" wait-gone "$db" "$count" 600
  t1=$(date +%s%N)
  # SIGINT: wrk stops and still prints its summary (the RESULT line) as it ends.
  [ -n "$wrk_pid" ] && { kill -INT "$wrk_pid" 2>/dev/null; wait "$wrk_pid" 2>/dev/null || true; }
  cpu=$(awk -v t="$ticks" '{printf "%.3f", ($14 + $15) / t}' "/proc/$pid/stat")
  user=$(awk -v t="$ticks" '{printf "%.3f", $14 / t}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  local forwarded
  forwarded=$(grep -c '"msg":"message forwarded"' "$work/relay.log" || true)
  [ "$forwarded" -ge "$count" ] || echo "only $forwarded of $count forwarded" >&2
  awk -v a="$t0" -v b="$t1" -v c="$cpu" -v u="$user" 'BEGIN{printf "seconds=%.6f cpu=%s user=%s\n", (b - a) / 1e9, c, u}' \
    > "$work/relay.result"
}

# A wrk script that posts the 1 KiB webhook with a pause of $1 ms before each request.
intake_script() {
  soap_body "$bytes" "$work/hook.xml"
  wrk_webhook_script "$work/hook.xml" "$work/paced.lua" "function delay() return $1 end"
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

rate_of() { awk -v n="$1" -v s="$(echo "$2" | field seconds)" 'BEGIN{printf "%.0f", n / s}'; }

if [ "${INTAKE:-1}" != 0 ]; then
  # What the relay takes in alone, with the drain idle: wrk, 64 connections, 3 s.
  soap_body "$bytes" "$work/hook.xml"
  wrk_webhook_script "$work/hook.xml" "$work/full.lua"
  cport=$(free_port)
  intake_relay_start false "$cport" "$work/capacity.db"
  cap=$(on_load_cpus wrk -t2 -c64 -d3s -s "$work/full.lua" "http://127.0.0.1:$cport/webhook" | grep '^RESULT' |
    awk '{for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } printf "%.0f", v["accepted"] / v["seconds"]}')
  half=$((cap / 2))
  # A connection posts once per pause plus the answer's latency; the latency under the paced load
  # is found by one paced run of 2 s on the same relay, and the pause shortened by it.
  paced_conns=128
  pause=$(((paced_conns * 1000 + half / 2) / half))
  intake_script "$pause"
  r0=$(on_load_cpus wrk -t2 -c"$paced_conns" -d2s -s "$work/paced.lua" "http://127.0.0.1:$cport/webhook" |
    grep '^RESULT' | awk '{for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } printf "%.0f", v["accepted"] / v["seconds"]}')
  pause=$(awk -v p="$pause" -v c="$paced_conns" -v h="$half" -v r="$r0" \
    'BEGIN{d = p + c * 1000 / h - c * 1000 / r; d = int(d + 0.5); print (d < 1 ? 1 : d)}')
  kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
  relay_round "$url" "$n" "$pause"
  wr=$(sed -n 's/.*accepted=\([0-9]*\).*seconds=\([0-9.]*\).*/\1 \2/p' "$work/paced.out" | awk '{printf "%.0f", $1 / $2}')
  plain=$("$helper" post "$url" "$n" "$bytes")
  printf 'with intake: relay alone takes in %s webhooks/s; at %s/s asked (%s/s answered) the relay delivers %s msg/s | plain loop %s msg/s | relay/plain %.3f\n' \
    "$cap" "$half" "${wr:-?}" "$(rate_of "$n" "$(cat "$work/relay.result")")" "$(rate_of "$n" "$plain")" \
    "$(awk -v a="$(rate_of "$n" "$(cat "$work/relay.result")")" -v b="$(rate_of "$n" "$plain")" 'BEGIN{print a / b}')"
fi

if [ "${TWO_PIECES:-1}" != 0 ]; then
  n2=${N2:-2000}
  for pieces in two one; do
    tp=$(free_port)
    on_server_cpus python3 bench/http_target.py "$tp" "$pieces" &
    pids+=("$!")
    wait_port "$tp"
    relay_round "http://127.0.0.1:$tp/sink" "$n2"
    eval "r_$pieces=$(rate_of "$n2" "$(cat "$work/relay.result")")"
    kill "${pids[-1]}" 2>/dev/null || true
  done
  printf 'target writing its answer in two pieces (Nagle on): relay %s msg/s | the same target writing once: %s msg/s | ratio %.3f\n' \
    "$r_two" "$r_one" "$(awk -v a="$r_two" -v b="$r_one" 'BEGIN{print a / b}')"
fi
