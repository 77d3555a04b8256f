#!/bin/sh
# Builds the fixture once and runs both programs on the same rows, printing
# time, peak memory and the ratios.  usage: bench/xlsx/run.sh BUILD_DIR [ROWS]
set -e
B=${1:?build dir}
ROWS=${2:-1000000}
HERE=$(cd "$(dirname "$0")" && pwd)
DB=${XLSX_BENCH_DB:-/tmp/pelk_xlsx_bench.db}
[ -f "$DB" ] || sqlite3 "$DB" < "$HERE/fixture.sql"
OUT=${TMPDIR:-/tmp}
L=$("$B/bench/xlsx/bench_xlsx_libxlsxwriter" "$DB" "$OUT/bench_lxw.xlsx" "$ROWS")
P=$("$B/bench/xlsx/bench_xlsx_pelk" "$DB" "$OUT/bench_pelk.zip" "$ROWS")
echo "$L"
echo "$P"
val() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
awk -v ls="$(val "$L" seconds)" -v ps="$(val "$P" seconds)" -v lm="$(val "$L" peak_rss_kib)" \
    -v pm="$(val "$P" peak_rss_kib)" 'BEGIN {
  printf "throughput ratio pelk/libxlsxwriter = %.2fx\n", ls / ps
  printf "peak memory: pelk %.1f MiB, libxlsxwriter %.1f MiB\n", pm / 1024, lm / 1024 }'
rm -f "$OUT/bench_lxw.xlsx" "$OUT/bench_pelk.zip"
