#!/usr/bin/env bash
# Routine-call throughput of the gateway against PostgreSQL's own client.
#
# Starts a throwaway PostgreSQL 15, loads tests/e2e/pg_schema.sql, starts
# build/pelk with a generated config.json (maxCons 16), then measures in the
# same run:
#   1. wrk, 32 connections, on GET /pelk/bench/rpc/echo?x=1
#   2. pgbench -M prepared, 16 clients, running in pipeline mode the statement
#      sequence one call sends (begin, the set_config calls, the call, the two
#      read-backs, commit)
#   3. pgbench of the bare call, for reference
# and prints the ratio of 1 to 2.
#
# Environment: PELK_BIN (default build/pelk), BENCH_SECONDS (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rpc_pg/common.sh"

seconds=${BENCH_SECONDS:-10}
url="$PELK_URL/pelk/bench/rpc/echo?x=1"
curl -fsS "$url" >/dev/null || { echo "gateway does not answer $url" >&2; curl -sS "$url" >&2; exit 1; }

cat >"$work/call.sql" <<'SQL'
\startpipeline
begin;
select set_config('request.method', 'GET', true);
select set_config('request.path', '/pelk/bench/rpc/echo', true);
select set_config('request.headers', '{}', true);
select "api"."echo"("x" => '1');
select nullif(current_setting('response.headers', true), '');
select nullif(current_setting('response.status', true), '')::int;
commit;
\endpipeline
SQL
printf 'select "api"."echo"("x" => %s);\n' "'1'" >"$work/bare.sql"

echo "== wrk: 32 connections, ${seconds}s, GET /pelk/bench/rpc/echo?x=1"
wrk_out=$(wrk -t2 -c32 -d"${seconds}s" "$url")
echo "$wrk_out"
gw=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")

echo "== pgbench: 16 clients, ${seconds}s, the call's statement sequence in pipeline mode"
pg_seq=$(run_pgbench "$work/call.sql" 16 "$seconds")
echo "tps = $pg_seq"

echo "== pgbench: 16 clients, ${seconds}s, the bare call (reference)"
pg_bare=$(run_pgbench "$work/bare.sql" 16 "$seconds")
echo "tps = $pg_bare"

ratio=$(awk -v a="$gw" -v b="$pg_seq" 'BEGIN { printf "%.2f", a / b }')
ratio_bare=$(awk -v a="$gw" -v b="$pg_bare" 'BEGIN { printf "%.2f", a / b }')
echo
echo "gateway rps:                 $gw"
echo "pgbench call sequence tps:   $pg_seq"
echo "pgbench bare call tps:       $pg_bare"
echo "ratio gateway / sequence:    $ratio  (target >= 0.80)"
echo "ratio gateway / bare call:   $ratio_bare"
