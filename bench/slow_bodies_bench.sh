#!/usr/bin/env bash
# Slow bodies against normal traffic: the relay runs with READ_TIMEOUT=60s and an empty queue
# whose target (nginx) accepts everything (intake outruns delivery, so the queue's limit is set
# high enough that /ready never reports it near capacity); 1,000 plain connections trickle
# webhook bodies at one byte per second (20-byte bodies, so each is answered and the next one
# starts), while wrk sends normal 1 KiB webhooks on 8 connections and /ready is asked on the
# admin listener ten times a second. Prints the normal webhooks' rate and p99, /ready's p99 and worst time, the
# relay's thread count over the run, and how many trickled webhooks were accepted.
#
#   bench/slow_bodies_bench.sh [seconds] [slow connections]     (default 30 s, 1000)
#
# Goals: normal p99 < 50 ms, /ready within 50 ms, thread count unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
slow=${2:-1000}
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/lib.sh
bench_setup slow-bodies

# The target: nginx answering 200 to every delivery.
target=$(free_port)
nginx_start "$target" "listen 127.0.0.1:$target; location / { return 200 \"ok\"; }" \
  "client_max_body_size 2m; client_body_buffer_size 1m;" 1

hook=$(free_port); admin=$(free_port)
env -i PATH="$PATH" FORWARD_TARGET="http://127.0.0.1:$target/" ADMIN_TOKEN=bench TLS_ENABLED=false \
  DATABASE_PATH="$work/queue.db" WEBHOOK_ADDR="127.0.0.1:$hook" ADMIN_ADDR="127.0.0.1:$admin" \
  METRICS_ADDR="127.0.0.1:$(free_port)" READ_TIMEOUT=60s MAX_QUEUE_LEN=10000000 "$bin" > "$work/relay.log" 2>&1 &
relay=$!
pids+=("$relay")
wait_port "$hook"
wait_port "$admin"

# A 1 KiB SOAP body for the normal webhooks.
soap_body 1024 "$work/body.xml"
wrk_webhook_script "$work/body.xml" "$work/post.lua"

# The tricklers: each connection sends a webhook head, then its 20-byte body a byte a second,
# reads the answer, and starts again on the same connection until the time is up.
cat > "$work/trickle.py" <<'PY'
import asyncio, sys, time
port, n, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
head = (b"POST /webhook HTTP/1.1\r\nHost: bench\r\nContent-Type: text/xml\r\n"
        b"Content-Length: 20\r\n\r\n")
stats = {"accepted": 0, "other": 0, "errors": 0}
async def one(i, end):
    await asyncio.sleep(i / n)  # spread the starts over the first second
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        while time.monotonic() < end:
            w.write(head); await w.drain()
            for _ in range(20):
                await asyncio.sleep(1)
                w.write(b"x"); await w.drain()
            status = await r.readline()
            length = 0
            while True:
                line = await r.readline()
                if line in (b"\r\n", b""): break
                if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
            await r.readexactly(length)
            stats["accepted" if b" 202 " in status else "other"] += 1
        w.close()
    except Exception:
        stats["errors"] += 1
async def main():
    end = time.monotonic() + secs
    await asyncio.gather(*(one(i, end) for i in range(n)))
asyncio.run(main())
print("TRICKLE accepted=%d other=%d errors=%d" % (stats["accepted"], stats["other"], stats["errors"]), flush=True)
PY

threads_now() { awk '/^Threads:/ {print $2}' "/proc/$relay/status"; }
# Warm up: every helper thread of the relay exists before the count is taken.
curl -s -o /dev/null -XPOST -H 'Content-Type: text/xml' --data-binary @"$work/body.xml" "http://127.0.0.1:$hook/webhook"
curl -s -o /dev/null "http://127.0.0.1:$admin/ready"
threads_before=$(threads_now)

python3 "$work/trickle.py" "$hook" "$slow" "$secs" > "$work/trickle.out" &
trickle=$!
pids+=("$trickle")
sleep 3  # the slow connections are open and their bodies under way

: > "$work/ready.txt"; : > "$work/threads.txt"
(
  end=$((SECONDS + secs - 5))
  while [ $SECONDS -lt $end ]; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$admin/ready" >> "$work/ready.txt"
    sleep 0.1
  done
) &
pids+=($!)
readers=$!
(
  end=$((SECONDS + secs - 5))
  while [ $SECONDS -lt $end ]; do threads_now >> "$work/threads.txt"; sleep 1; done
) &
pids+=($!)
sampler=$!
normal=$(wrk -t2 -c8 -d"$((secs - 5))s" --latency -s "$work/post.lua" "http://127.0.0.1:$hook/webhook" | grep '^RESULT')
wait "$readers" "$sampler" 2>/dev/null || true
wait "$trickle" 2>/dev/null || true

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
echo "normal webhooks (8 connections) beside $slow trickling connections, READ_TIMEOUT=60s:"
echo "$normal" | awk '{ for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "  %d accepted, %d other, %.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
    v["accepted"], v["other"], v["accepted"] / v["seconds"], v["p50_ms"], v["p99_ms"], v["max_ms"] }'
sort -k2 -n "$work/ready.txt" | awk '{ t[NR] = $2; if ($1 != 200) bad++ }
  END { p = int(NR * 0.99); if (p < 1) p = 1
        printf "  /ready: %d checks, %d not 200, p99 %.1f ms, worst %.1f ms\n", NR, bad, t[p] * 1000, t[NR] * 1000 }'
sort -n "$work/threads.txt" | awk -v b="$threads_before" '{ t[NR] = $1 }
  END { printf "  relay threads: %d before, %d to %d during the run\n", b, t[1], t[NR] }'
sed 's/^TRICKLE/  trickled webhooks:/' "$work/trickle.out"
