# Sourced by the PostgreSQL benchmarks: a throwaway server with the e2e schema
# and a gateway in front of it, both stopped when the script exits.
# Leaves: $work (temp dir), $PELK_URL, run_pgbench <script> <clients> <seconds>.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
"$root/scripts/setup" bench
PELK_BIN=${PELK_BIN:-$root/build/pelk}
[ -x "$PELK_BIN" ] || { echo "no gateway binary at $PELK_BIN (build it with scripts/build)" >&2; exit 1; }

work=$(mktemp -d /tmp/pelk-bench.XXXXXX)
chmod 755 "$work"
pelk_pid=""
cleanup() {
  if [ -n "$pelk_pid" ]; then kill "$pelk_pid" 2>/dev/null || true; wait "$pelk_pid" 2>/dev/null || true; fi
  "$root/scripts/pg-server" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/scripts/pg-server" start "$work/pg")"
export PGPASSWORD=$PELK_PG_PASSWORD
psql_args=(-X -q -h "$PELK_PG_HOST" -p "$PELK_PG_PORT" -U "$PELK_PG_USER" -d "$PELK_PG_DB")
psql "${psql_args[@]}" -f "$root/tests/e2e/pg_schema.sql" >/dev/null
psql "${psql_args[@]}" -c "alter role $PELK_PG_USER set search_path = api, public"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
. "$root/bench/metrics.sh"
cat >"$work/config.json" <<JSON
{
  "app": {"port": "$port", "debug": false, "errorMode": "medium"$admin_member},
  "logging": {"logFile": "$work/pelk.log", "format": "plain"},
  "datasources": [{
    "name": "bench", "dbType": "postgresql", "host": "$PELK_PG_HOST", "port": $PELK_PG_PORT,
    "login": "$PELK_PG_USER", "password": "$PELK_PG_PASSWORD", "dbName": "$PELK_PG_DB",
    "parsingSchema": "api", "minCons": 16, "maxCons": 16, "dmlEnabled": true
  }]
}
JSON
(cd "$work" && exec "$PELK_BIN") >"$work/pelk.out" 2>&1 &
pelk_pid=$!
PELK_URL="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl -fsS "$PELK_URL/status" >/dev/null 2>&1 && break
  kill -0 "$pelk_pid" 2>/dev/null || { cat "$work/pelk.out" >&2; exit 1; }
  sleep 0.1
done

# tps of pgbench running <script> with <clients> clients for <seconds>.
run_pgbench() {
  pgbench -n -M prepared -c "$2" -j 2 -T "$3" -f "$1" -h "$PELK_PG_HOST" -p "$PELK_PG_PORT" -U "$PELK_PG_USER" \
    "$PELK_PG_DB" 2>&1 |
    awk '/^tps = / {print $3}'
}
