#!/usr/bin/env bash
# Idle cost of an open breaker: the relay with messages queued and a target that refuses every
# connection opens its breaker after three failed passes; from then on it should do no busy work.
# Measures the relay's CPU time (user + system, from /proc/<pid>/stat) over the given duration
# once the breaker is open, and prints it with the rate per minute. Goal: under 0.6 s per minute.
#
#   bench/breaker_idle_bench.sh [seconds]    (default 60; needs a Release build in build/
#                                             configured with -DQUILLET_BENCH=ON)
#
# The relay runs with its defaults (DRAIN_INTERVAL 100ms, probe every 30s +-5s), so a minute holds
# about two failed probes, each re-opening the breaker and sending a notification.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
bin=${QUILLET_BIN:-build/quillet}
helper=${BENCH_BIN:-build/bench/delivery_bench}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build -DCMAKE_BUILD_TYPE=Release" >&2; exit 1; }
[ -x "$helper" ] || { echo "build the helper: scripts/build build -DQUILLET_BENCH=ON -- delivery_bench" >&2; exit 1; }

source bench/lib.sh
bench_setup breaker-idle-bench
ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat"; }

# A port that nothing listens on: every connection is refused at once.
refused=$(free_port)
db="$work/queue.db"
"$helper" fill "$db" 100 1024
wport=$(free_port); aport=$(free_port); mport=$(free_port)
env -i PATH="$PATH" FORWARD_TARGET="http://127.0.0.1:$refused/sink" ADMIN_TOKEN=bench TLS_ENABLED=false \
  DATABASE_PATH="$db" WEBHOOK_ADDR="127.0.0.1:$wport" ADMIN_ADDR="127.0.0.1:$aport" \
  METRICS_ADDR="127.0.0.1:$mport" "$bin" > "$work/relay.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 1 100); do
  grep -q '"msg":"circuit breaker state changed","state":"open"' "$work/relay.log" && break
  sleep 0.1
done
grep -q '"state":"open"' "$work/relay.log" || { echo "the breaker did not open" >&2; exit 1; }

before=$(cpu_of "$pid")
t0=$(date +%s%N)
sleep "$secs"
after=$(cpu_of "$pid")
t1=$(date +%s%N)
probes=$(grep -c '"msg":"circuit breaker state changed","state":"half_open"' "$work/relay.log" || true)
awk -v a="$before" -v b="$after" -v t0="$t0" -v t1="$t1" -v p="$probes" -v tk="$ticks" 'BEGIN{
  s = (t1 - t0) / 1e9; c = b - a
  printf "breaker open for %.1f s: relay CPU %.2f s (%.3f s per minute, %.2f%% of a core; clock tick %.0f ms), %d probes; goal < 0.6 s per minute: %s\n",
    s, c, c * 60 / s, c / s * 100, 1000 / tk, p, (c * 60 / s < 0.6 ? "met" : "MISSED") }'
