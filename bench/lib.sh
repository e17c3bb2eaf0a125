# Shared pieces of the load benchmarks; sourced, not run.
# After `bench_setup NAME`: $work is a fresh directory removed at exit, every pid pushed onto
# pids is killed at exit, and $work/cert.pem / $work/key.pem hold a self-signed certificate.

bench_setup() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${pg_port:-}" ] || pg_ctl_run -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}

# PostgreSQL 15's pg_ctl on the server under $work/pg, as the postgres user when run as root
# (initdb and pg_ctl refuse root).
pg_as_server_user() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
pg_ctl_run() { pg_as_server_user /usr/lib/postgresql/15/bin/pg_ctl -D "$work/pg/data" -w "$@"; }

# Starts a throwaway PostgreSQL 15 server under $work/pg on a free loopback port, with the
# settings in PG_OPTIONS added (e.g. "-c shared_buffers=256MB"); stopped at exit. Sets pg_port
# and pg_pm (the postmaster's pid, whose children are the server's processes).
pg_start() {
  [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "PostgreSQL 15 missing: scripts/install-deps" >&2; exit 1; }
  chmod 755 "$work"  # the server's user reaches its directory through it
  mkdir -p "$work/pg"
  [ "$(id -u)" = 0 ] && chown postgres: "$work/pg"
  pg_as_server_user /usr/lib/postgresql/15/bin/initdb -D "$work/pg/data" -U postgres -A trust -E UTF8 \
    --locale=C.UTF-8 --no-sync > "$work/pg/initdb.log" 2>&1 || { cat "$work/pg/initdb.log" >&2; exit 1; }
  pg_port=$(free_port)
  pg_ctl_run -l "$work/pg/server.log" \
    -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$work/pg ${PG_OPTIONS:-}" \
    start > /dev/null || { cat "$work/pg/server.log" >&2; exit 1; }
  pg_pm=$(head -1 "$work/pg/data/postmaster.pid")
}

# The URI of database $1 on that server; pg_sql runs $1 there (in database $2, default postgres)
# and prints the rows unaligned.
pg_url() { echo "postgresql://postgres@127.0.0.1:$pg_port/$1"; }
pg_sql() { psql -X -q -t -A "$(pg_url "${2:-postgres}")" -c "$1"; }
# CPU seconds of the server's processes (the postmaster and its children, as they are now).
pg_cpu() { cpu_of "$pg_pm" $(pgrep -P "$pg_pm"); }

# Runs a server (the relay, nginx, a target) on the CPUs in SERVER_CPUS (taskset list, e.g.
# 0,1) and a load generator on those in LOAD_CPUS, when set, so that the two do not share cores.
# on_server_cpus replaces the shell it runs in, so that $! is the server's own pid: call it in
# the background or inside $(...) only.
on_server_cpus() { if [ -n "${SERVER_CPUS:-}" ]; then exec taskset -c "$SERVER_CPUS" "$@"; else exec "$@"; fi; }
on_load_cpus() { if [ -n "${LOAD_CPUS:-}" ]; then taskset -c "$LOAD_CPUS" "$@"; else "$@"; fi; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# CPU seconds (user + system) of the given processes.
cpu_of() {
  local total=0 p hz
  hz=$(getconf CLK_TCK)
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$(awk -v t="$total" -v hz="$hz" '{ sub(/^.*\) /, ""); print t + ($12 + $13) / hz }' "/proc/$p/stat")
  done
  echo "$total"
}

# A SOAP envelope of exactly $1 bytes, written to $2.
soap_body() {
  local head="<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Notify><Data>"
  local tail="</Data></Notify></soap:Body></soap:Envelope>"
  local fill=$(($1 - ${#head} - ${#tail}))
  { printf '%s' "$head"; head -c "$fill" /dev/zero | tr '\0' 'x'; printf '%s' "$tail"; } > "$2"
}

# Starts nginx, unprivileged, under $work/nginx with the echo module loaded and every temporary
# path inside $work, and waits for its first port. $1 the first port it listens on, $2 the
# directives of its one server block, $3 further http-level directives, $4 worker_processes
# (default 2). Sets ng_master and ng_procs (master and workers, for CPU readings).
nginx_start() {
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" <<NGX
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes ${4:-2};
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  ${3:-}
  server {
    $2
  }
}
NGX
  on_server_cpus nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  ng_master=$!
  pids+=("$ng_master")
  wait_port "$1" || { echo "nginx did not start" >&2; exit 1; }
  ng_procs=("$ng_master" $(pgrep -P "$ng_master"))
}

# nginx standing in for the relay: it reads each whole body (echo_read_request_body; the body
# buffer keeps every body in memory) and answers 202 "Accepted", plain HTTP on port $1 and TLS on
# port $2, offering TLS 1.3 as the relay does (Debian 12's nginx stops at TLS 1.2 unless told).
nginx_webhook_start() {
  nginx_start "$1" "
    listen 127.0.0.1:$1;
    listen 127.0.0.1:$2 ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { echo_read_request_body; echo_status 202; echo -n \"Accepted\"; }" \
    "client_max_body_size 2m; client_body_buffer_size 1m;"
}

# Starts $bin (the relay) for intake alone: webhooks on port $2, TLS when $1 is true, the queue
# in $3 (a SQLite file, or a postgresql:// URI), a target that refuses (so every row stays) and
# no drain pass. Sets relay_pid.
intake_relay_start() {
  local db_var=DATABASE_PATH
  case "$3" in postgres://* | postgresql://*) db_var=DATABASE_URL ;; esac
  on_server_cpus env -i PATH="$PATH" FORWARD_TARGET=http://127.0.0.1:9/ ADMIN_TOKEN=bench TLS_ENABLED="$1" \
    TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" "$db_var=$3" \
    WEBHOOK_ADDR="127.0.0.1:$2" ADMIN_ADDR="127.0.0.1:$(free_port)" METRICS_ADDR="127.0.0.1:$(free_port)" \
    CIRCUIT_PROBE_INTERVAL=1h DRAIN_INTERVAL=1h "$bin" > "$work/relay-$2.log" 2>&1 &
  relay_pid=$!
  pids+=("$relay_pid")
  wait_port "$2"
}

# Writes to $2 a wrk script that POSTs the body in file $1 to /webhook as a SOAP webhook (with
# the Lua lines in $3 added, e.g. more headers), counts 202s apart from other answers, and at the
# end prints one line: RESULT accepted= other= seconds= mean_ms= p50_ms= p99_ms= max_ms= errors=
wrk_webhook_script() {
  cat > "$2" <<LUA
wrk.method = "POST"
wrk.path = "/webhook"
local f = io.open("$1", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["SOAPAction"] = "urn:quillet:bench#Notify"
${3:-}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) accepted = 0; other = 0 end
function response(status, headers, body)
  if status == 202 then accepted = accepted + 1 else other = other + 1 end
end
function done(summary, latency, requests)
  local a, o = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("accepted"); o = o + t:get("other") end
  io.write(string.format(
    "RESULT accepted=%d other=%d seconds=%.3f mean_ms=%.3f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%d\n",
    a, o, summary.duration / 1e6, latency.mean / 1000, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
}
