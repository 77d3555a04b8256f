#!/usr/bin/env bash
# DML read throughput: a 100-row filtered select streamed as NDJSON by the
# gateway against pgbench running the same select.  Prints the ratio.
#
# Environment: PELK_BIN (default build/pelk), BENCH_SECONDS (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rpc_pg/common.sh"

seconds=${BENCH_SECONDS:-10}
url="$PELK_URL/pelk/bench/dml/bench_rows?grp=eq.7"
rows=$(curl -fsS "$url" | wc -l) || { echo "gateway does not answer $url" >&2; curl -sS "$url" >&2; exit 1; }
[ "$rows" -eq 100 ] || { echo "expected 100 rows, got $rows" >&2; exit 1; }

echo 'select * from bench_rows where grp = 7;' >"$work/select.sql"

echo "== wrk: 32 connections, ${seconds}s, GET /pelk/bench/dml/bench_rows?grp=eq.7 (100 rows, NDJSON)"
wrk_out=$(wrk -t2 -c32 -d"${seconds}s" "$url")
echo "$wrk_out"
gw=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")

echo "== pgbench: 16 clients, ${seconds}s, the same select"
pg=$(run_pgbench "$work/select.sql" 16 "$seconds")
echo "tps = $pg"

echo
echo "gateway rps:        $gw"
echo "pgbench tps:        $pg"
echo "ratio:              $(awk -v a="$gw" -v b="$pg" 'BEGIN { printf "%.2f", a / b }')"
