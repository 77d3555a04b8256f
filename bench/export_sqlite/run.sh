#!/usr/bin/env bash
# Export of 1 000 000 rows x 6 columns from a SQLite file through HTTP, as
# NDJSON and as CSV (curl writing to /dev/null), against the sqlite3 shell
# writing the same query as CSV to /dev/null, in the same run.  Prints the
# ratios (shell time / gateway time; target >= 0.5) and the gateway's peak
# resident memory after a 100 000-row and after a 1 000 000-row export.
# Usage: bench/export_sqlite/run.sh [rows] [repeats]
# PELK_BIN names another gateway binary (default build/pelk).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
./scripts/setup bench
rows=${1:-1000000}
repeats=${2:-3}
work=$(mktemp -d /tmp/pelk-bench-export.XXXXXX)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

sqlite3 "$work/bench.db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE export_rows (id INTEGER PRIMARY KEY, amount REAL, title TEXT, comment TEXT, made DATE, maybe INTEGER);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO export_rows
SELECT i, i * 1.25, 'title ' || i, 'a somewhat longer comment for row ' || i,
       date('2020-01-01', '+' || (i % 2000) || ' days'), CASE WHEN i % 3 = 0 THEN NULL ELSE i END
FROM n;
SQL

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/config.json" <<CONF
{"app": {"port": "$port", "errorMode": "medium"},
 "datasources": [{"name": "bench", "dbType": "sqlite", "host": "$work/bench.db", "minCons": 1, "maxCons": 4,
                  "dmlEnabled": true}]}
CONF
(cd "$work" && exec "${PELK_BIN:-$root/build/pelk}" > "$work/pelk.log" 2>&1) &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/status" >/dev/null && break; sleep 0.1; done

query="select id, amount, title, comment, made, maybe from export_rows"
url="http://127.0.0.1:$port/pelk/bench/dml/export_rows?select=id,amount,title,comment,made,maybe"
. "$root/bench/timing.sh"
hwm() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$pid/status"; }

curl -s -o /dev/null "$url&limit=100000&order=id"
hwm_100k=$(hwm)
shell=$(best sqlite3 -csv "$work/bench.db" "$query")
ndjson=$(best curl -s -o /dev/null "$url")
csvt=$(best curl -s -o /dev/null -H 'X-Format: csv' "$url")
hwm_1m=$(hwm)
lines=$(curl -s "$url" | wc -l)
[ "$lines" -eq "$rows" ] || { echo "expected $rows NDJSON rows, got $lines" >&2; exit 1; }

/usr/bin/python3 - "$rows" "$shell" "$ndjson" "$csvt" "$hwm_100k" "$hwm_1m" <<'PY'
import sys
rows, shell, nd, cs, h1, h2 = int(sys.argv[1]), *map(float, sys.argv[2:])
print(f"rows {rows}: sqlite3 shell CSV {shell:.2f}s, gateway NDJSON {nd:.2f}s, gateway CSV {cs:.2f}s")
print(f"ratio shell/gateway NDJSON: {shell/nd:.2f}  CSV: {shell/cs:.2f}  (target >= 0.50)")
print(f"gateway peak RSS: {h1:.1f} MB after 100 000 rows, {h2:.1f} MB after {rows} rows (target < 64 MB, flat)")
PY
