#!/usr/bin/env bash
# Export of 1 000 000 rows x 6 columns (integers, text, a timestamp, a
# nullable double) from the fake YDB server, which sends them in parts of
# 1 000 rows: the gateway's NDJSON export over HTTP (curl writing to
# /dev/null) against a direct C++ loop reading the same stream through the
# generated stub, in the same run.  Prints both times and the ratio
# (direct / gateway; target >= 0.5), and the processor time each reader
# spends on one export, which a busy machine disturbs less than wall time.
# The fake server makes every row as it sends it, in both runs alike.
# Build first: cmake -B build -DPELK_BENCH=ON && cmake --build build
# Usage: bench/ydb_export/run.sh [rows] [repeats]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
./scripts/setup bench
rows=${1:-1000000}
repeats=${2:-3}
direct="$root/build/bench/ydb_export/bench_ydb_direct"
for bin in build/pelk build/ydb_fake_server "$direct"; do
  [ -x "$bin" ] || { echo "missing $bin: build with -DPELK_BENCH=ON" >&2; exit 1; }
done
work=$(mktemp -d /tmp/pelk-bench-ydb.XXXXXX)
fake_pid=""
pelk_pid=""
cleanup() {
  [ -n "$pelk_pid" ] && kill "$pelk_pid" 2>/dev/null
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "{\"database\": \"/local\", \"partRows\": 1000, \"generated\": {\"bench\": $rows}}" > "$work/ydb.json"
mkfifo "$work/stdin"
"$root/build/ydb_fake_server" "$work/ydb.json" < "$work/stdin" > "$work/ydb.out" &
fake_pid=$!
exec 3> "$work/stdin"  # the server runs while this stays open
for _ in $(seq 100); do grep -q listening "$work/ydb.out" && break; sleep 0.1; done
address=$(awk '/listening/ {print $2}' "$work/ydb.out")

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/config.json" <<CONF
{"app": {"port": "$port", "errorMode": "medium"},
 "datasources": [{"name": "bench", "dbType": "ydb", "host": "${address%:*}", "port": ${address##*:},
                  "dbName": "local", "parsingSchema": "unused", "minCons": 1, "maxCons": 4, "dmlEnabled": true,
                  "runtimeOptions": {"unsecure": "true"}}]}
CONF
(cd "$work" && exec "$root/build/pelk" > "$work/pelk.log" 2>&1) &
pelk_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/status" >/dev/null && break; sleep 0.1; done

url="http://127.0.0.1:$port/pelk/bench/dml/bench"
statement="select * from bench"
. "$root/bench/timing.sh"

check=$("$direct" "$address" /local "$statement")
got=$(echo "$check" | awk '{print $2}')
[ "$got" -eq "$rows" ] || { echo "the direct loop read $got rows, not $rows" >&2; exit 1; }
lines=$(curl -s "$url" | wc -l)
[ "$lines" -eq "$rows" ] || { echo "expected $rows NDJSON rows, got $lines" >&2; exit 1; }

direct_t=$(best "$direct" "$address" /local "$statement")
gateway_t=$(best curl -s -o /dev/null "$url")

# Processor time of one export: the direct loop's own, and what the
# gateway's process spends serving it.
direct_cpu=$(/usr/bin/python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)' "$direct" "$address" /local "$statement")
ticks() { awk '{print $14 + $15}' "/proc/$pelk_pid/stat"; }
t0=$(ticks)
curl -s -o /dev/null "$url"
t1=$(ticks)
gateway_cpu=$(/usr/bin/python3 -c "import os; print(($t1 - $t0) / os.sysconf('SC_CLK_TCK'))")

/usr/bin/python3 - "$rows" "$direct_t" "$gateway_t" "$direct_cpu" "$gateway_cpu" <<'PY'
import sys
rows, direct, gateway, direct_cpu, gateway_cpu = int(sys.argv[1]), *map(float, sys.argv[2:])
print(f"rows {rows}: direct stub loop {direct:.2f}s, gateway NDJSON {gateway:.2f}s")
print(f"ratio direct/gateway: {direct/gateway:.2f}  (target >= 0.50)")
print(f"processor time per export: direct {direct_cpu:.2f}s, gateway {gateway_cpu:.2f}s "
      f"(ratio {direct_cpu/gateway_cpu:.2f})")
PY
