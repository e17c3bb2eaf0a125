#!/usr/bin/env bash
# What TLS adds per webhook, on the relay and on nginx, measured in turns so that both see the
# same drift of the machine: the relay over plain HTTP, the relay over TLS, nginx plain, nginx
# TLS (nginx reads the whole body before answering 202), ROUNDS rounds of SECS seconds each,
# wrk 2 threads x 64 connections, after one second of the same load. Prints each round's CPU
# time per accepted request, then the pooled figures and the TLS overhead of each server.
# Both speak TLS 1.3 (Debian 12's nginx stops at TLS 1.2 unless told).
#
#   bench/tls_gap.sh [rounds] [seconds]        (default 8 rounds of 4 s; SIZE= body bytes, 1024)
#
# Needs a Release build: scripts/build build -DCMAKE_BUILD_TYPE=Release
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-8}
secs=${2:-4}
bin=${QUILLET_BIN:-build/quillet}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup tls-gap
soap_body "${SIZE:-1024}" "$work/body.xml"
wrk_webhook_script "$work/body.xml" "$work/post.lua"

ngp=$(free_port); ngt=$(free_port)
nginx_webhook_start "$ngp" "$ngt"
rp=$(free_port); intake_relay_start false "$rp" "$work/plain.db"; relay_plain=$relay_pid
rt=$(free_port); intake_relay_start true "$rt" "$work/tls.db"; relay_tls=$relay_pid

cases=(relay-plain relay-tls nginx-plain nginx-tls)
declare -A cpu acc
for c in "${cases[@]}"; do cpu[$c]=0; acc[$c]=0; done
for round in $(seq "$rounds"); do
  for c in "${cases[@]}"; do
    case $c in
      relay-plain) url=http://127.0.0.1:$rp/webhook; procs=("$relay_plain") ;;
      relay-tls) url=https://127.0.0.1:$rt/webhook; procs=("$relay_tls") ;;
      nginx-plain) url=http://127.0.0.1:$ngp/webhook; procs=("${ng_procs[@]}") ;;
      nginx-tls) url=https://127.0.0.1:$ngt/webhook; procs=("${ng_procs[@]}") ;;
    esac
    wrk -t2 -c64 -d1s -s "$work/post.lua" "$url" > /dev/null
    c0=$(cpu_of "${procs[@]}")
    out=$(wrk -t2 -c64 -d"${secs}s" -s "$work/post.lua" "$url" | grep '^RESULT')
    c1=$(cpu_of "${procs[@]}")
    a=$(echo "$out" | sed -n 's/.*accepted=\([0-9]*\).*/\1/p')
    cpu[$c]=$(awk -v x="${cpu[$c]}" -v a="$c0" -v b="$c1" 'BEGIN{print x + b - a}')
    acc[$c]=$((acc[$c] + a))
    awk -v c="$c" -v a="$a" -v d0="$c0" -v d1="$c1" 'BEGIN{printf "%s %.1f us  ", c, (d1 - d0) * 1e6 / a}'
  done
  echo
done
for c in "${cases[@]}"; do
  awk -v c="$c" -v t="${cpu[$c]}" -v a="${acc[$c]}" -v s=$((rounds * secs)) \
    'BEGIN{printf "%-12s %7.2f us/req %8.0f req/s\n", c, t * 1e6 / a, a / s}'
done
awk -v rp="${cpu[relay-plain]}" -v rpa="${acc[relay-plain]}" -v rt="${cpu[relay-tls]}" -v rta="${acc[relay-tls]}" \
  -v np="${cpu[nginx-plain]}" -v npa="${acc[nginx-plain]}" -v nt="${cpu[nginx-tls]}" -v nta="${acc[nginx-tls]}" \
  'BEGIN{printf "TLS adds: relay %.2f us/req, nginx %.2f us/req\n", (rt / rta - rp / rpa) * 1e6, (nt / nta - np / npa) * 1e6}'
