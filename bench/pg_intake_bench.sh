#!/usr/bin/env bash
# Intake benchmark with the queue on PostgreSQL: wrk POSTs a SOAP body of 1 KiB and 16 KiB to
# /webhook on the relay with its queue on a throwaway PostgreSQL 15 server (synchronous_commit
# on, fsync on), with 64 and 256 connections; in the same run the bound, `pg_rows_bench` (one
# connection inserting the same rows with the store's INSERT, 64 per commit, each commit one
# libpq pipeline: BEGIN, the INSERTs, COMMIT), and the same relay on SQLite, for its CPU.
#
# Prints per case: the relay's accepted requests per second and p99 on PostgreSQL and on SQLite,
# the bound's rows per second and the relay's rate against it, the relay's CPU per accepted
# request on each store (process CPU over the run divided by the 202s) and their ratio, the
# server's CPU per row for the relay and for the bound, and checks that the database holds a row
# for every 202 (and at most one more per connection: requests in flight when wrk stops are
# stored but their 202s not counted). Each relay gets two seconds of the same load first, not
# measured, on a fresh database.
#
# A shared machine drifts from minute to minute, so each case runs in ROUNDS rounds (default 3),
# the three taking turns at going first; the figures pool the rounds (all requests over all
# seconds, all CPU time over all requests, the worst p99).
#
#   [ROUNDS=n] [CONNS="64 256"] [PG_OPTIONS="-c ..."] bench/pg_intake_bench.sh [seconds] [sizes...]
#                                               (default 10 s; 1024 16384)
#
# SERVER_CPUS and LOAD_CPUS (taskset lists) pin the relay and wrk (bench/lib.sh); the database
# server and the bound run unpinned.
#
# Needs a Release build with the benchmarks: scripts/build build -DCMAKE_BUILD_TYPE=Release
# -DQUILLET_BENCH=ON -- quillet pg_rows_bench
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024 16384)
conns_axis=${CONNS:-64 256}
rounds=${ROUNDS:-3}
threads=${THREADS:-2}
bin=${QUILLET_BIN:-build/quillet}
rows_bin=${ROWS_BIN:-build/bench/pg_rows_bench}
[ -x "$bin" ] || { echo "build the relay first: scripts/build build" >&2; exit 1; }
[ -x "$rows_bin" ] || { echo "build $rows_bin first (-DQUILLET_BENCH=ON)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: scripts/install-deps" >&2; exit 1; }
command -v psql >/dev/null || { echo "psql missing: scripts/install-deps" >&2; exit 1; }

source bench/lib.sh
bench_setup pg-intake-bench
pg_start

run() { # $1 url $2 script -> prints the RESULT line
  on_load_cpus wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$2" "$1" | grep '^RESULT'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
add() { awk -v x="$1" -v y="$2" 'BEGIN{print x + y}'; }
maxof() { awk -v x="$1" -v y="$2" 'BEGIN{print (y > x ? y : x)}'; }
warm() { on_load_cpus wrk -t"$threads" -c"$conns" -d2s -s "$2" "$1" > /dev/null; sleep 0.3; }
dbs=0
fresh_db() { dbs=$((dbs + 1)); pg_sql "CREATE DATABASE bench$dbs" > /dev/null; echo "bench$dbs"; }

# One measured run of the relay on queue $1 (a file or a URI), added to the sums of $2 (pg or
# sq) in sum[]: requests, seconds, relay CPU, worst p99, server CPU, and rows (-1 once a round had
# fewer rows than 202s).
declare -A sum
relay_run() {
  local db=$1 who=$2 port out a got c0 c1 s0 s1 rows0
  port=$(free_port)
  intake_relay_start false "$port" "$db"
  warm "http://127.0.0.1:$port/webhook" "$work/post-$size.lua"
  count() {
    if [ "$who" = pg ]; then pg_sql "SELECT count(*) FROM queue" "${db##*/}"; else sqlite3 "$db" 'select count(*) from queue'; fi
  }
  rows0=$(count)
  c0=$(cpu_of "$relay_pid"); s0=$(pg_cpu)
  out=$(run "http://127.0.0.1:$port/webhook" "$work/post-$size.lua")
  c1=$(cpu_of "$relay_pid"); s1=$(pg_cpu)
  a=$(echo "$out" | field accepted)
  got=$(($(count) - rows0))
  kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
  sum[$who.a]=$((sum[$who.a] + a))
  sum[$who.s]=$(add "${sum[$who.s]}" "$(echo "$out" | field seconds)")
  sum[$who.c]=$(add "${sum[$who.c]}" "$(awk -v a="$c0" -v b="$c1" 'BEGIN{print b - a}')")
  sum[$who.p]=$(maxof "${sum[$who.p]}" "$(echo "$out" | field p99_ms)")
  sum[$who.srv]=$(add "${sum[$who.srv]}" "$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b - a}')")
  if [ "$got" -lt "$a" ] || [ "$got" -gt $((a + conns)) ]; then
    sum[$who.rows]=-1
  elif [ "${sum[$who.rows]}" -ge 0 ]; then
    sum[$who.rows]=$((sum[$who.rows] + got))
  fi
}

printf '%-5s %-6s | %-20s | %-20s | %-14s | %-9s | %-26s | %-20s | %s\n' conns size "PostgreSQL req/s p99" \
  "SQLite req/s p99" "bound rows/s" "pg/bound" "CPU us/req pg sqlite ratio" "server us/row relay bound" \
  "rows against 202s"
for conns in $conns_axis; do
  for size in "${sizes[@]}"; do
    soap_body "$size" "$work/body-$size.xml"
    wrk_webhook_script "$work/body-$size.xml" "$work/post-$size.lua"
    for k in a s c p srv rows; do sum[pg.$k]=0; sum[sq.$k]=0; done
    b_rows=0 b_secs=0 b_srv=0
    for round in $(seq "$rounds"); do
      case $((round % 3)) in
        1) order="bound pg sqlite" ;;
        2) order="pg sqlite bound" ;;
        0) order="sqlite bound pg" ;;
      esac
      for who in $order; do
        case $who in
          bound)
            db=$(fresh_db)
            s0=$(pg_cpu)
            out=$("$rows_bin" "$(pg_url "$db")" "$size" "$secs" 64)
            s1=$(pg_cpu)
            b_rows=$((b_rows + $(echo "$out" | field rows)))
            b_secs=$(add "$b_secs" "$(echo "$out" | field seconds)")
            # The server processes that outlived the run, and the bound's own backend.
            b_srv=$(add "$b_srv" "$(awk -v a="$s0" -v b="$s1" -v k="$(echo "$out" | field backend_cpu_s)" \
              'BEGIN{print b - a + k}')")
            pg_sql "DROP DATABASE $db" > /dev/null
            ;;
          pg)
            db=$(fresh_db)
            relay_run "$(pg_url "$db")" pg
            pg_sql "DROP DATABASE $db" > /dev/null
            ;;
          sqlite)
            relay_run "$work/queue-$size.db" sq
            rm -f "$work/queue-$size.db" "$work/queue-$size.db-wal" "$work/queue-$size.db-shm"
            ;;
        esac
      done
    done
    awk -v conns="$conns" -v size="$size" -v pa="${sum[pg.a]}" -v ps="${sum[pg.s]}" -v pc="${sum[pg.c]}" \
      -v pp="${sum[pg.p]}" -v psrv="${sum[pg.srv]}" -v prows="${sum[pg.rows]}" -v sa="${sum[sq.a]}" \
      -v ss="${sum[sq.s]}" -v sc="${sum[sq.c]}" -v sp="${sum[sq.p]}" -v srows="${sum[sq.rows]}" \
      -v br="$b_rows" -v bs="$b_secs" -v bsrv="$b_srv" 'BEGIN {
        prate = pa / ps; srate = sa / ss; brate = br / bs
        pcpu = pc * 1e6 / pa; scpu = sc * 1e6 / sa
        printf "%-5d %-6d | %9.0f %8.2f   | %9.0f %8.2f   | %12.0f   | %7.3f   | %7.1f %7.1f %6.2f     | %7.1f %7.1f         | %s; %s\n",
          conns, size, prate, pp, srate, sp, brate, prate / brate, pcpu, scpu, pcpu / scpu,
          psrv * 1e6 / pa, bsrv * 1e6 / br,
          (prows >= 0 ? sprintf("PostgreSQL %d rows for %d 202s OK", prows, pa) : "PostgreSQL MISMATCH"),
          (srows >= 0 ? sprintf("SQLite %d for %d OK", srows, sa) : "SQLite MISMATCH")
      }'
  done
done
