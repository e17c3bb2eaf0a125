#!/usr/bin/env bash
# What an idle keep-alive connection costs the relay: opens N connections (default 3000) to
# /health on the webhook listener, each answered once and then left open, and reads the relay's
# private anonymous memory (Anonymous of /proc/<pid>/smaps_rollup: heap and stacks; the clean
# pages of the binary and libraries count as private only while no other process maps them)
# before and after.
# Plain HTTP and TLS are measured apart: a TLS connection also holds OpenSSL's and Asio's
# per-stream state.
#
#   bench/idle_memory.sh [connections]        (needs a Release build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-3000}
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/lib.sh
bench_setup idle-memory

private_kb() { awk '/^Anonymous:/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"; }

# Holds connections: opens them, one request each, reports "ready", then waits for stdin to close.
cat > "$work/hold.py" <<'PY'
import socket, ssl, sys
port, n, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "tls"
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if tls:
        s = ctx.wrap_socket(s)
    s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while not got.endswith(b"}\n"):
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection %d closed early" % i)
        got += chunk
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
PY

for mode in plain tls; do
  port=$(free_port)
  tlsflag=false; [ "$mode" = tls ] && tlsflag=true
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED="$tlsflag" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$work/queue-$mode.db" \
    WEBHOOK_ADDR="127.0.0.1:$port" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    READ_TIMEOUT=10m DRAIN_INTERVAL=1h "$bin" > "$work/relay-$mode.log" 2>&1 &
  relay=$!
  pids+=("$relay")
  wait_port "$port"
  # Warm up: the I/O threads, their allocator arenas and the reply path exist before measuring.
  python3 "$work/hold.py" "$port" 200 "$mode" < /dev/null > /dev/null
  sleep 0.5
  before=$(private_kb "$relay")
  coproc HOLD { python3 "$work/hold.py" "$port" "$n" "$mode"; }
  read -r line <&"${HOLD[0]}"
  [ "$line" = ready ] || { echo "holder failed" >&2; exit 1; }
  sleep 0.5
  after=$(private_kb "$relay")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$relay/status")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  kill "$relay"; wait "$relay" 2>/dev/null || true
  awk -v m="$mode" -v n="$n" -v b="$before" -v a="$after" -v t="$threads" 'BEGIN {
    printf "%-5s %d idle connections: private anonymous memory %d KiB -> %d KiB, %.0f bytes per connection (%d threads)\n",
      m, n, b, a, (a - b) * 1024 / n, t }'
done
