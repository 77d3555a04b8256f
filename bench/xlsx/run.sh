#!/bin/sh
# Builds the fixture once and runs both programs on the same rows, printing
# time, peak memory and the ratios.  usage: bench/xlsx/run.sh BUILD_DIR [ROWS]
set -e
B=${1:?build dir}
ROWS=${2:-1000000}
HERE=$(cd "$(dirname "$0")" && pwd)
"$HERE/../../scripts/setup" bench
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

# The gateway's XLSX export of the same rows over HTTP (curl to /dev/null),
# with the gateway's peak memory after a 100 000-row and a full export.
ROOT=$(cd "$HERE/../.." && pwd)
W=$(mktemp -d /tmp/pelk-bench-xlsx.XXXXXX)
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$W/config.json" <<CONF
{"app": {"port": "$PORT"}, "datasources": [{"name": "bench", "dbType": "sqlite", "host": "$DB",
  "minCons": 1, "maxCons": 2, "dmlEnabled": true}]}
CONF
(cd "$W" && exec "$ROOT/build/pelk" > "$W/pelk.log" 2>&1) &
GW=$!
trap 'kill $GW 2>/dev/null; rm -rf "$W"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/status" >/dev/null && break; sleep 0.1; done
URL="http://127.0.0.1:$PORT/pelk/bench/dml/bench?select=id,amount,name,note,day,at,qty,extra&order=id"
curl -s -o /dev/null -H 'X-Format: xlsx' "$URL&limit=100000"
H1=$(awk '/VmHWM/ {print $2}' "/proc/$GW/status")
T0=$(date +%s.%N)
curl -s -o /dev/null -H 'X-Format: xlsx' "$URL&limit=$ROWS"
T1=$(date +%s.%N)
H2=$(awk '/VmHWM/ {print $2}' "/proc/$GW/status")
awk -v ls="$(val "$L" seconds)" -v t0="$T0" -v t1="$T1" -v h1="$H1" -v h2="$H2" -v rows="$ROWS" 'BEGIN {
  printf "gateway over HTTP: %.2f s; throughput ratio gateway/libxlsxwriter = %.2fx (target >= 1.0)\n", t1 - t0, ls / (t1 - t0)
  printf "gateway peak RSS: %.1f MiB after 100 000 rows, %.1f MiB after %d rows (target < 100 MiB, flat)\n", h1 / 1024, h2 / 1024, rows }'
