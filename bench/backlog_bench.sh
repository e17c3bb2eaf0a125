#!/usr/bin/env bash
# Backlog benchmark: a queue of N pending messages (default 1,000,000 of 2 KiB), written directly
# into the file, and a relay started on it whose target is down (its breaker opens and stays
# open). Measures the time from the relay's start until /ready answers 200 (the store counts the
# queue once at start), the latency of GET /admin/queue/stats (p50 and p99 of 50 requests, one at
# a time), and the relay's CPU time over an idle window (default 60 s), against the time to
# count the pending rows and their bytes with plain SQLite on the same file.
#
#   bench/backlog_bench.sh [messages] [idle seconds]
#
# Needs a Release build with the benchmarks (-DQUILLET_BENCH=ON) in build/; QUILLET_BIN and
# BENCH_BIN name other binaries, SERVER_CPUS pins the relay (bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-1000000}
idle=${2:-60}
bytes=2048
bin=${QUILLET_BIN:-build/quillet}
helper=${BENCH_BIN:-build/bench/delivery_bench}
[ -x "$bin" ] && [ -x "$helper" ] || { echo "build quillet and delivery_bench first" >&2; exit 1; }
source bench/lib.sh
bench_setup backlog-bench

db="$work/queue.db"
t0=$(date +%s.%N)
"$helper" fill "$db" "$n" "$bytes"
t1=$(date +%s.%N)
c0=$(date +%s%N)
sqlite3 "$db" "SELECT COUNT(*), SUM(body_size) FROM queue WHERE status = 'pending'" > /dev/null
count_ms=$(( ($(date +%s%N) - c0) / 1000000 ))
printf 'filled %d x %d bytes in %.1f s (%s MB); plain SQLite counts them with their bytes in %s ms\n' \
  "$n" "$bytes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')" "$(($(stat -c %s "$db") / 1000000))" "$count_ms"

aport=$(free_port); wport=$(free_port); mport=$(free_port)
s0=$(date +%s%N)
on_server_cpus env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED=false \
  DATABASE_PATH="$db" WEBHOOK_ADDR="127.0.0.1:$wport" ADMIN_ADDR="127.0.0.1:$aport" METRICS_ADDR="127.0.0.1:$mport" \
  MAX_QUEUE_LEN=100000000 DEAD_LETTER_MAX_BYTES=100000000000 "$bin" > "$work/relay.log" 2>&1 &
pid=$!
pids+=("$pid")
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$aport/ready" || true)" = 200 ]; do
  kill -0 "$pid" 2>/dev/null || { echo "relay ended" >&2; cat "$work/relay.log" >&2; exit 1; }
  sleep 0.02
done
s1=$(date +%s%N)
printf 'start to ready: %.2f s\n' "$(awk -v a="$s0" -v b="$s1" 'BEGIN{print (b - a) / 1e9}')"

for _ in $(seq 50); do
  curl -s -o /dev/null -w '%{time_total}\n' -H 'Authorization: Bearer bench' "http://127.0.0.1:$aport/admin/queue/stats"
done | sort -n | awk '{ v[NR] = $1 * 1000 } END { printf "/admin/queue/stats: p50 %.2f ms, p99 %.2f ms (50 requests)\n", v[int(NR * 0.5)], v[int(NR * 0.99)] }'
curl -s -H 'Authorization: Bearer bench' "http://127.0.0.1:$aport/admin/queue/stats"; echo

# The breaker opens after the first failed passes; the window starts a few seconds in.
sleep 5
c0=$(cpu_of "$pid")
sleep "$idle"
c1=$(cpu_of "$pid")
printf 'idle with the target down: %.3f s of CPU in %d s = %.2f%% of a core\n' \
  "$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b - a}')" "$idle" "$(awk -v a="$c0" -v b="$c1" -v s="$idle" 'BEGIN{print (b - a) * 100 / s}')"
