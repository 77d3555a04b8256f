#!/usr/bin/env bash
# Inserting 1 000 rows of four columns three ways through the ODBC layer on a
# throwaway PostgreSQL (psqlODBC): one multi-row VALUES statement (the
# baseline, the form SQL Server and Oracle 19c refuse at this size), one
# INSERT per row as many rows to a request as 2 098 parameters allow (SQL
# Server's form; Oracle's PL/SQL blocks of 100 rows are the same idea), and
# one INSERT per round trip, each in one transaction.  Prints each form's time
# over the baseline's.  Loopback round trips are short: over a real network
# the per-round-trip form costs more still.
#
# Environment: BENCH_BUILD (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$root/build}
work=$(mktemp -d /tmp/pelk-bench.XXXXXX)
chmod 755 "$work"
trap '"$root/scripts/pg-server" stop "$work/pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$("$root/scripts/pg-server" start "$work/pg")"
"$build/bench/odbc_insert/bench_odbc_insert" --benchmark_min_time=2
