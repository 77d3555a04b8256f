# Sourced by the PostgreSQL benchmarks: a throwaway server with the e2e schema
# and a gateway in front of it, both stopped when the script exits.
# Leaves: $work (temp dir), $PELK_URL, $pelk_pid, run_pgbench <script>
# <clients> <seconds>, and start_pelk for further gateways on the same server.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
"$root/scripts/setup" bench
PELK_BIN=${PELK_BIN:-$root/build/pelk}
[ -x "$PELK_BIN" ] || { echo "no gateway binary at $PELK_BIN (build it with scripts/build)" >&2; exit 1; }

work=$(mktemp -d /tmp/pelk-bench.XXXXXX)
chmod 755 "$work"
pelk_pids=()
cleanup() {
  local p
  for p in "${pelk_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$root/scripts/pg-server" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/scripts/pg-server" start "$work/pg")"
export PGPASSWORD=$PELK_PG_PASSWORD
psql_args=(-X -q -h "$PELK_PG_HOST" -p "$PELK_PG_PORT" -U "$PELK_PG_USER" -d "$PELK_PG_DB")
psql "${psql_args[@]}" -f "$root/tests/e2e/pg_schema.sql" >/dev/null
psql "${psql_args[@]}" -c "alter role $PELK_PG_USER set search_path = api, public"

. "$root/bench/metrics.sh"
# Starts a gateway in $work/<name> on the throwaway server, with the JSON
# members $2 appended inside "app" (such as ', "jwt": {...}'), and waits until
# it answers.  Leaves its address in $started_url and its pid in $started_pid.
start_pelk() {
  local dir="$work/$1" port
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/config.json" <<JSON
{
  "app": {"port": "$port", "debug": false, "errorMode": "medium"$2},
  "logging": {"logFile": "$dir/pelk.log", "format": "plain"},
  "datasources": [{
    "name": "bench", "dbType": "postgresql", "host": "$PELK_PG_HOST", "port": $PELK_PG_PORT,
    "login": "$PELK_PG_USER", "password": "$PELK_PG_PASSWORD", "dbName": "$PELK_PG_DB",
    "parsingSchema": "api", "minCons": 16, "maxCons": 16, "dmlEnabled": true
  }]
}
JSON
  (cd "$dir" && exec "$PELK_BIN") >"$dir/pelk.out" 2>&1 &
  started_pid=$!
  pelk_pids+=("$started_pid")
  started_url="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    curl -fsS "$started_url/status" >/dev/null 2>&1 && return 0
    kill -0 "$started_pid" 2>/dev/null || { cat "$dir/pelk.out" >&2; exit 1; }
    sleep 0.1
  done
}
start_pelk main "$admin_member"
PELK_URL=$started_url
pelk_pid=$started_pid

# tps of pgbench running <script> with <clients> clients for <seconds>.
run_pgbench() {
  pgbench -n -M prepared -c "$2" -j 2 -T "$3" -f "$1" -h "$PELK_PG_HOST" -p "$PELK_PG_PORT" -U "$PELK_PG_USER" \
    "$PELK_PG_DB" 2>&1 |
    awk '/^tps = / {print $3}'
}
