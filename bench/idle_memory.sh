#!/usr/bin/env bash
# What an idle keep-alive connection costs the relay and nginx: opens N connections (default
# 3000) to /health on the webhook listener, each answered once and then left open, and reads the
# server's private anonymous memory (Anonymous of /proc/<pid>/smaps_rollup, summed over nginx's
# processes: heap and stacks; the clean pages of the binary and libraries count as private only
# while no other process maps them) before and after.
# Plain HTTP/1.1, HTTP/1.1 over TLS and HTTP/2 over TLS are measured apart: a TLS connection also
# holds OpenSSL's per-connection state, an HTTP/2 one nghttp2's session too.
#
#   bench/idle_memory.sh [connections]        (needs a Release build in build/)
#   MODES="tls h2" bench/idle_memory.sh       (some of plain, tls, h2)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-3000}
modes=${MODES:-plain tls h2}
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/lib.sh
bench_setup idle-memory

private_kb() { # summed over the given pids
  local p total=0
  for p in "$@"; do
    total=$((total + $(awk '/^Anonymous:/ {s += $2} END {print s + 0}' "/proc/$p/smaps_rollup")))
  done
  echo "$total"
}

# Holds connections: opens them, one request each, reports "ready", then waits for stdin to close.
# In h2 mode it speaks HTTP/2 itself (ALPN "h2", the preface, an empty SETTINGS, its ACK of the
# server's, one GET as a HEADERS frame) and waits for the end of the reply's stream, as a browser
# leaves a connection after its last request.
cat > "$work/hold.py" <<'PY'
import socket, ssl, struct, sys
port, n, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if mode == "h2":
    ctx.set_alpn_protocols(["h2"])

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def indexed_literal(index, value):  # a field of a static table name, added to the dynamic table
    return bytes([0x40 | index, len(value)]) + value

# :method GET, :scheme https, :path /health, :authority bench, user-agent: as an HPACK encoder
# writes them (nghttp2's, a browser's), the last three are added to the dynamic table.
get = b"\x82\x87" + indexed_literal(4, b"/health") + indexed_literal(1, b"bench") + indexed_literal(58, b"hold.py")

def recv_exact(s, k):
    b = b""
    while len(b) < k:
        c = s.recv(k - len(b))
        if not c:
            raise EOFError
        b += c
    return b

def h2_request(s):
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, get))
    while True:
        head = recv_exact(s, 9)
        length = int.from_bytes(head[:3], "big")
        kind, flags, stream = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        recv_exact(s, length)
        if kind == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0))
        if stream == 1 and kind in (0, 1) and flags & 1:
            return
        if kind in (3, 7):
            raise EOFError

conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if mode != "plain":
        s = ctx.wrap_socket(s)
    try:
        if mode == "h2":
            if s.selected_alpn_protocol() != "h2":
                sys.exit("h2 not negotiated")
            h2_request(s)
        else:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n")
            got = b""
            while not got.endswith(b"}\n"):
                chunk = s.recv(4096)
                if not chunk:
                    raise EOFError
                got += chunk
    except EOFError:
        sys.exit("connection %d closed early" % i)
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
PY

# $1 port, $2 mode, $3... the server's pids -> "before after" in KiB
measure() {
  local port=$1 mode=$2
  shift 2
  # Warm up: the I/O threads, their allocator arenas and the reply path exist before measuring.
  python3 "$work/hold.py" "$port" 200 "$mode" < /dev/null > /dev/null
  sleep 0.5
  local before after line
  before=$(private_kb "$@")
  coproc HOLD { python3 "$work/hold.py" "$port" "$n" "$mode"; }
  read -r line <&"${HOLD[0]}"
  [ "$line" = ready ] || { echo "holder failed ($mode)" >&2; exit 1; }
  # Idle means idle for a while: the relay's HTTP/2 sessions give back nghttp2's pages after 2 s.
  sleep 3
  after=$(private_kb "$@")
  eval "exec ${HOLD[1]}>&-"
  wait "$HOLD_PID" 2>/dev/null || true
  echo "$before $after"
}

report() { # $1 server $2 mode $3 before $4 after
  awk -v s="$1" -v m="$2" -v n="$n" -v b="$3" -v a="$4" 'BEGIN {
    printf "%-6s %-5s %d idle connections: private anonymous memory %d KiB -> %d KiB, %.0f bytes per connection\n",
      s, m, n, b, a, (a - b) * 1024 / n }'
}

declare -A per
for mode in $modes; do
  port=$(free_port)
  tlsflag=false; [ "$mode" != plain ] && tlsflag=true
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED="$tlsflag" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$work/queue-$mode.db" \
    WEBHOOK_ADDR="127.0.0.1:$port" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    READ_TIMEOUT=10m DRAIN_INTERVAL=1h "$bin" > "$work/relay-$mode.log" 2>&1 &
  relay=$!
  pids+=("$relay")
  wait_port "$port"
  read -r b a < <(measure "$port" "$mode" "$relay")
  kill "$relay"; wait "$relay" 2>/dev/null || true
  report relay "$mode" "$b" "$a"
  per[relay-$mode]=$(((a - b) * 1024 / n))
done

# nginx with the same certificate, HTTP/2 offered by ALPN on its TLS listener, one worker (the
# relay's connections all live in one process too), connections kept for longer than the run; a
# fresh one for each mode, as memory a process freed stays counted.
for mode in $modes; do
  plain_port=$(free_port)
  tls_port=$(free_port)
  nginx_start "$plain_port" "
    listen 127.0.0.1:$plain_port;
    listen 127.0.0.1:$tls_port ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location /health { return 200 \"{\\\"status\\\":\\\"ok\\\"}\n\"; }" \
    "keepalive_timeout 10m; keepalive_requests 100000;" 1
  port=$tls_port; [ "$mode" = plain ] && port=$plain_port
  read -r b a < <(measure "$port" "$mode" "${ng_procs[@]}")
  kill "$ng_master"; wait "$ng_master" 2>/dev/null || true
  report nginx "$mode" "$b" "$a"
  per[nginx-$mode]=$(((a - b) * 1024 / n))
done

for mode in $modes; do
  awk -v m="$mode" -v r="${per[relay-$mode]}" -v g="${per[nginx-$mode]}" 'BEGIN {
    printf "%-5s relay %.1f KB, nginx %.1f KB per idle connection: ratio %.2f\n", m, r / 1000, g / 1000, (g > 0 ? r / g : 0) }'
done
