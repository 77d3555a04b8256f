#!/usr/bin/env bash
# Routine-call throughput of the gateway against Firebird's own client library.
#
# Starts a throwaway Firebird (scripts/fb-server), loads
# tests/e2e/fb_schema.sql, starts build/pelk with a generated config.json
# (minCons = maxCons = 16), builds bench/rpc_firebird/direct.cpp, then
# measures in the same run:
#   1. wrk, 32 connections, on GET /pelk/bench/rpc/echo?x=1
#   2. the direct loop, 16 connections, running through libfbclient the
#      statement sequence one call sends (transaction, the header pairs, the
#      call, the response values, commit)
# and prints the ratio of 1 to 2 (target: at least 0.5).
#
# It also samples, in the middle of both runs, the CPU time (user and
# system) that each process spends per call, and prints the ratio a gateway
# costing no CPU at all could reach on this machine when the runs are
# CPU-bound (run 2's total over run 1's server plus wrk).
#
# Environment: PELK_BIN (default build/pelk), BENCH_SECONDS (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
"$root/scripts/setup" bench
PELK_BIN=${PELK_BIN:-$root/build/pelk}
[ -x "$PELK_BIN" ] || { echo "no gateway binary at $PELK_BIN (build it with scripts/build)" >&2; exit 1; }
seconds=${BENCH_SECONDS:-10}
[ "$seconds" -ge 5 ] || { echo "BENCH_SECONDS must be at least 5" >&2; exit 2; }
connections=16

work=$(mktemp -d /tmp/pelk-bench.XXXXXX)
chmod 755 "$work"
pelk_pid=""
cleanup() {
  if [ -n "$pelk_pid" ]; then kill "$pelk_pid" 2>/dev/null || true; wait "$pelk_pid" 2>/dev/null || true; fi
  "$root/scripts/fb-server" stop "$work/fb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$here/../cpu_sample.sh"

eval "$("$root/scripts/fb-server" start "$work/fb")"
/usr/bin/isql-fb -bail -q -user "$PELK_FB_USER" -password "$PELK_FB_PASSWORD" \
  "inet://$PELK_FB_HOST:$PELK_FB_PORT/$PELK_FB_DB" -i "$root/tests/e2e/fb_schema.sql"
g++ -O2 -std=c++20 -o "$work/direct" "$here/direct.cpp" -lfbclient -pthread

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/config.json" <<JSON
{
  "app": {"port": "$port", "debug": false, "errorMode": "medium"},
  "logging": {"logFile": "$work/pelk.log", "format": "plain"},
  "datasources": [{
    "name": "bench", "dbType": "firebird", "host": "$PELK_FB_HOST", "port": $PELK_FB_PORT,
    "login": "$PELK_FB_USER", "password": "$PELK_FB_PASSWORD", "dbName": "$PELK_FB_DB",
    "parsingSchema": "api", "minCons": $connections, "maxCons": $connections
  }]
}
JSON
(cd "$work" && exec "$PELK_BIN") >"$work/pelk.out" 2>&1 &
pelk_pid=$!
url="http://127.0.0.1:$port/pelk/bench/rpc/echo?x=1"
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/status" >/dev/null 2>&1 && break
  kill -0 "$pelk_pid" 2>/dev/null || { cat "$work/pelk.out" >&2; exit 1; }
  sleep 0.1
done
[ "$(curl -fsS "$url")" = '"1"' ] || { echo "gateway does not answer $url" >&2; curl -sS "$url" >&2; exit 1; }

fb_pids() { cat "$work/fb/pid"; }

echo "== wrk: 32 connections, ${seconds}s, GET /pelk/bench/rpc/echo?x=1"
groups=('echo $pelk_pid' 'fb_pids' 'echo $load')
sampled_run groups[@] wrk -t2 -c32 -d"${seconds}s" "$url"
wrk_out=$(cat "$work/load.out")
echo "$wrk_out"
gw=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")
gw_pelk=$(per_call "${ticks[0]}" "$gw"); gw_fb=$(per_call "${ticks[1]}" "$gw"); gw_wrk=$(per_call "${ticks[2]}" "$gw")

echo "== direct libfbclient loop: $connections connections, ${seconds}s, the call's statement sequence"
groups=('fb_pids' 'echo $load')
sampled_run groups[@] "$work/direct" "$PELK_FB_HOST" "$PELK_FB_PORT" "$PELK_FB_DB" "$PELK_FB_USER" \
  "$PELK_FB_PASSWORD" "$connections" "$seconds"
cat "$work/load.out"
direct=$(sed -n 's/.*rate=\([0-9.]*\).*/\1/p' "$work/load.out")
d_fb=$(per_call "${ticks[0]}" "$direct"); d_loop=$(per_call "${ticks[1]}" "$direct")

echo
echo "gateway rps:                 $gw"
echo "direct loop calls/s:         $direct"
awk -v a="$gw" -v b="$direct" 'BEGIN { printf "ratio gateway / direct loop: %.2f  (target >= 0.50)\n", a / b }'
echo
echo "CPU per call on $(nproc) cores (user+system, sampled mid-run):"
echo "  gateway run:  pelk $gw_pelk us, Firebird $gw_fb us, wrk $gw_wrk us"
echo "  direct run:   Firebird $d_fb us, loop $d_loop us"
awk -v a="$d_fb" -v b="$d_loop" -v c="$gw_fb" -v d="$gw_wrk" \
  'BEGIN { printf "ratio ceiling with a gateway at zero CPU, when CPU-bound: %.2f\n", (a + b) / (c + d) }'
