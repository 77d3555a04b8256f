#!/usr/bin/env bash
# Routine-call throughput of the gateway against PostgreSQL's own client.
#
# Starts a throwaway PostgreSQL 15, loads tests/e2e/pg_schema.sql, starts
# build/pelk with a generated config.json (maxCons 16), then measures in the
# same run:
#   1. wrk, 32 connections, on GET /pelk/bench/rpc/echo?x=1
#   2. pgbench -M prepared, 16 clients, running in pipeline mode the statement
#      sequence one call sends (begin, the set_config calls, the reset of the
#      response values, the call, the two read-backs, commit)
#   3. pgbench of the bare call, for reference
#   4. wrk as in 1 on rpc_floor (bench/rpc_pg/floor.cpp, built with
#      -DPELK_BENCH=ON): a relay that does only what any gateway on libpq
#      must do per call, one pipeline per request and no other work
# and prints the ratio of 1 to 2.
#
# It also samples, in the middle of runs 1 and 2, the CPU time (user and
# system) that each process spends per call.  When client, gateway and
# database share a few cores, throughput is bound by that total, and the
# printed ceiling (run 2's total over run 1's database plus wrk) is the ratio
# a gateway costing no CPU at all could reach on this machine.
#
# The CPU per call of run 4 is the floor of a gateway's own cost on this
# machine; without the rpc_floor binary that run is skipped.
#
# Environment: PELK_BIN (default build/pelk), BENCH_BUILD (default build, for
# rpc_floor), BENCH_SECONDS (default 10),
# BENCH_METRICS=on to run the gateway with its metrics (an admin port).
#
# With BENCH_TOKEN=rs256, hs256 or rs256,hs256 it measures instead what
# verifying a bearer token costs: wrk on the plain gateway and on gateways that
# require a token of each kind, taking turns for BENCH_ROUNDS rounds
# (default 3); see tokens.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rpc_pg/common.sh"
. "$here/../cpu_sample.sh"

seconds=${BENCH_SECONDS:-10}
[ "$seconds" -ge 5 ] || { echo "BENCH_SECONDS must be at least 5" >&2; exit 2; }
url="$PELK_URL/pelk/bench/rpc/echo?x=1"
curl -fsS "$url" >/dev/null || { echo "gateway does not answer $url" >&2; curl -sS "$url" >&2; exit 1; }

cat >"$work/call.sql" <<'SQL'
\startpipeline
begin;
select set_config('request.method', 'GET', true), set_config('request.path', '/pelk/bench/rpc/echo', true);
select set_config('request.headers', '{}', true);
select set_config('response.headers', '', true), set_config('response.status', '', true);
select "api"."echo"("x" => '1');
select nullif(current_setting('response.headers', true), '');
select nullif(current_setting('response.status', true), '')::int;
commit;
\endpipeline
SQL
printf 'select "api"."echo"("x" => %s);\n' "'1'" >"$work/bare.sql"

pg_pids() {
  local pm
  pm=$(head -1 "$work/pg/data/postmaster.pid")
  echo "$pm" $(pgrep -P "$pm")
}
if [ -n "${BENCH_TOKEN:-}" ]; then
  . "$here/tokens.sh"
  token_runs
  exit 0
fi
echo "== wrk: 32 connections, ${seconds}s, GET /pelk/bench/rpc/echo?x=1"
groups=('echo $pelk_pid' 'pg_pids' 'echo $load')
sampled_run groups[@] wrk -t2 -c32 -d"${seconds}s" "$url"
wrk_out=$(cat "$work/load.out")
echo "$wrk_out"
gw=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
gw_pelk=$(per_call "${ticks[0]}" "$gw"); gw_pg=$(per_call "${ticks[1]}" "$gw"); gw_wrk=$(per_call "${ticks[2]}" "$gw")

echo "== pgbench: 16 clients, ${seconds}s, the call's statement sequence in pipeline mode"
groups=('pg_pids' 'echo $load')
sampled_run groups[@] pgbench -n -M prepared -c 16 -j 2 -T "$seconds" -f "$work/call.sql" -h "$PELK_PG_HOST" \
  -p "$PELK_PG_PORT" -U "$PELK_PG_USER" "$PELK_PG_DB"
pg_seq=$(awk '/^tps = / {print $3}' "$work/load.out")
echo "tps = $pg_seq"
pb_pg=$(per_call "${ticks[0]}" "$pg_seq"); pb_client=$(per_call "${ticks[1]}" "$pg_seq")

echo "== pgbench: 16 clients, ${seconds}s, the bare call (reference)"
pg_bare=$(run_pgbench "$work/bare.sql" 16 "$seconds")
echo "tps = $pg_bare"

floor_bin=${BENCH_BUILD:-$root/build}/bench/rpc_pg/rpc_floor
floor_rps="" fl_self="" fl_pg="" fl_wrk=""
if [ -x "$floor_bin" ]; then
  floor_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$floor_bin" "$floor_port" "host=$PELK_PG_HOST port=$PELK_PG_PORT user=$PELK_PG_USER dbname=$PELK_PG_DB password=$PELK_PG_PASSWORD" \
    >"$work/floor.out" 2>&1 &
  floor_pid=$!
  pelk_pids+=("$floor_pid")
  for _ in $(seq 1 50); do curl -fsS "http://127.0.0.1:$floor_port/" >/dev/null 2>&1 && break; sleep 0.1; done
  echo "== wrk: 32 connections, ${seconds}s, the same call through the minimal relay"
  groups=('echo $floor_pid' 'pg_pids' 'echo $load')
  sampled_run groups[@] wrk -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$floor_port/pelk/bench/rpc/echo?x=1"
  floor_rps=$(awk '/Requests\/sec/ {print $2}' "$work/load.out")
  echo "Requests/sec: $floor_rps"
  fl_self=$(per_call "${ticks[0]}" "$floor_rps"); fl_pg=$(per_call "${ticks[1]}" "$floor_rps")
  fl_wrk=$(per_call "${ticks[2]}" "$floor_rps")
  kill "$floor_pid" 2>/dev/null || true
else
  echo "== no $floor_bin (build with -DPELK_BENCH=ON): the minimal relay's run is skipped"
fi

ratio=$(awk -v a="$gw" -v b="$pg_seq" 'BEGIN { printf "%.2f", a / b }')
ratio_bare=$(awk -v a="$gw" -v b="$pg_bare" 'BEGIN { printf "%.2f", a / b }')
echo
echo "gateway rps:                 $gw"
echo "pgbench call sequence tps:   $pg_seq"
echo "pgbench bare call tps:       $pg_bare"
echo "ratio gateway / sequence:    $ratio  (target >= 0.80)"
echo "ratio gateway / bare call:   $ratio_bare"
echo
echo "CPU per call on $(nproc) cores (user+system, sampled mid-run):"
echo "  gateway run:  pelk $gw_pelk us, PostgreSQL $gw_pg us, wrk $gw_wrk us"
echo "  pgbench run:  PostgreSQL $pb_pg us, pgbench $pb_client us"
if [ -n "$floor_rps" ]; then
  echo "  relay run:    relay $fl_self us, PostgreSQL $fl_pg us, wrk $fl_wrk us ($floor_rps calls/s)"
  echo "gateway CPU per call over the minimal relay's: $(awk -v a="$gw_pelk" -v b="$fl_self" 'BEGIN { printf "%.2f", a / b }')"
fi
awk -v a="$pb_pg" -v b="$pb_client" -v c="$gw_pg" -v d="$gw_wrk" \
  'BEGIN { printf "ratio ceiling with a gateway at zero CPU, when CPU-bound: %.2f\n", (a + b) / (c + d) }'
metrics_report
