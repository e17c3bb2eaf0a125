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
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
