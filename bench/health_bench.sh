#!/usr/bin/env bash
# GET /health load benchmark of the HTTP layer: wrk against /health on the relay's webhook
# listener and against nginx answering the same static 200 from memory, plain HTTP and TLS, in
# the same run. Prints each rate (median of the rounds), p99 latency and the ratio relay/nginx.
#
#   bench/health_bench.sh [seconds-per-round]
#
# The relay is build/quillet (QUILLET_BIN) when it serves /health; otherwise the bare server
# driver build/bench/http_server_bench (BENCH_BIN, built here when missing) stands in for it.
# CONNS (64), THREADS (2) and ROUNDS (3) tune the load.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${CONNS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-3}
relay_bin=${QUILLET_BIN:-build/quillet}
driver_bin=${BENCH_BIN:-build/bench/http_server_bench}
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup health-bench
wait_health() { # $1 url: true once it answers 200
  for _ in $(seq 1 100); do
    [ "$(curl -ks -o /dev/null -w '%{http_code}' "$1" 2>/dev/null)" = 200 ] && return 0
    sleep 0.05
  done
  return 1
}

# nginx: its own unprivileged-port instance under the work directory, one worker per core.
ng_plain=$(free_port); ng_tls=$(free_port)
nginx_start "$ng_plain" "
    listen 127.0.0.1:$ng_plain;
    listen 127.0.0.1:$ng_tls ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location = /health { default_type application/json; return 200 '{\"status\":\"ok\"}\\n'; }" \
  "keepalive_requests 1000000;" auto
wait_health "http://127.0.0.1:$ng_plain/health" || { echo "nginx did not start" >&2; exit 1; }

# What serves the relay side: the relay when it answers /health, else the driver.
subject=""
start_relay() { # $1 tls(true/false) $2 port
  env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:1/ ADMIN_TOKEN=x TLS_ENABLED="$1" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" DATABASE_PATH="$work/queue-$2.db" \
    WEBHOOK_ADDR="127.0.0.1:$2" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    "$relay_bin" > "$work/relay-$2.log" 2>&1 &
  pids+=($!)
}
start_driver() { # $1 tls(true/false) $2 port
  if [ "$1" = true ]; then
    "$driver_bin" "127.0.0.1:$2" "$work/cert.pem" "$work/key.pem" > "$work/driver-$2.log" 2>&1 &
  else
    "$driver_bin" "127.0.0.1:$2" > "$work/driver-$2.log" 2>&1 &
  fi
  pids+=($!)
}
start_subject() { # $1 tls $2 port $3 url
  if [ -z "$subject" ] || [ "$subject" = relay ]; then
    if [ -x "$relay_bin" ]; then
      start_relay "$1" "$2"
      if wait_health "$3"; then subject=relay; return; fi
      kill "${pids[-1]}" 2>/dev/null || true; wait "${pids[-1]}" 2>/dev/null || true
      [ "$subject" = relay ] && { echo "relay did not start:" >&2; cat "$work/relay-$2.log" >&2; exit 1; }
    fi
  fi
  if [ ! -x "$driver_bin" ]; then
    echo "building $driver_bin" >&2
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLET_BENCH=ON >/dev/null
    ninja -C build -j2 http_server_bench >/dev/null
  fi
  subject=driver
  start_driver "$1" "$2"
  wait_health "$3" || { echo "driver did not start:" >&2; cat "$work/driver-$2.log" >&2; exit 1; }
}

run() { # $1 url -> "rate p99_ms"
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$1" | awk '
    /Requests\/sec:/ { rate = $2 }
    $1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } p99 = v }
    END { printf "%.0f %.3f\n", rate, p99 }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "wrk: $threads threads, $conns connections, $rounds rounds of ${secs}s per server and mode"
for mode in plain tls; do
  port=$(free_port)
  if [ "$mode" = tls ]; then scheme=https; ngp=$ng_tls; tlsflag=true; else scheme=http; ngp=$ng_plain; tlsflag=false; fi
  start_subject "$tlsflag" "$port" "$scheme://127.0.0.1:$port/health"
  rr=(); nr=(); rp=(); np=()
  for _ in $(seq 1 "$rounds"); do
    read -r a b < <(run "$scheme://127.0.0.1:$port/health"); rr+=("$a"); rp+=("$b")
    read -r a b < <(run "$scheme://127.0.0.1:$ngp/health"); nr+=("$a"); np+=("$b")
  done
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
  rrate=$(printf '%s\n' "${rr[@]}" | median); nrate=$(printf '%s\n' "${nr[@]}" | median)
  rp99=$(printf '%s\n' "${rp[@]}" | median); np99=$(printf '%s\n' "${np[@]}" | median)
  ratio=$(awk -v r="$rrate" -v n="$nrate" 'BEGIN{printf "%.3f", r/n}')
  printf '%-5s %-6s %8s req/s p99 %7s ms | nginx %8s req/s p99 %7s ms | ratio %s  (rounds: %s vs %s)\n' \
    "$mode" "$subject" "$rrate" "$rp99" "$nrate" "$np99" "$ratio" "${rr[*]}" "${nr[*]}"
done
