#!/usr/bin/env bash
# GET /status throughput of the gateway against nginx answering a fixed 200,
# both on loopback and measured in the same run with wrk (64 connections,
# keep-alive); then 10 000 idle keep-alive connections held open against the
# gateway: thread count and resident memory before and after.
# Usage: bench/http_status/run.sh [seconds per wrk run]
# BENCH_METRICS=on runs the gateway with its metrics (an admin port); PELK_BIN
# names another gateway binary (default build/pelk).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
./scripts/setup bench
secs=${1:-10}
work=$(mktemp -d /tmp/pelk-bench-status.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
pelk_port=$(free_port)

mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"status":"UP","version":"6.6.1.3","build":"x"}'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

sqlite3 "$work/bench.db" 'create table t(i integer);'
. "$root/bench/metrics.sh"
cat > "$work/config.json" <<CONF
{"app": {"port": "$pelk_port", "errorMode": "medium"$admin_member},
 "datasources": [{"name": "bench", "dbType": "sqlite", "host": "$work/bench.db", "minCons": 1, "maxCons": 4}]}
CONF
(cd "$work" && exec "${PELK_BIN:-$root/build/pelk}" > "$work/pelk.log" 2>&1) &
pids+=($!)
pelk_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$pelk_port/status" >/dev/null && curl -sf "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.1; done

rps() { wrk -t2 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/status")
pelk_rps=$(rps "http://127.0.0.1:$pelk_port/status")
echo "status throughput: pelk ${pelk_rps} req/s, nginx ${nginx_rps} req/s"
/usr/bin/python3 -c "print('ratio pelk/nginx: %.2f (target >= 0.70)' % ($pelk_rps / $nginx_rps))"
metrics_report

# 10 000 idle keep-alive connections.
rss() { awk '/VmRSS/ {print $2}' "/proc/$pelk_pid/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$pelk_pid/status"; }
rss0=$(rss); thr0=$(threads)
/usr/bin/python3 - "$pelk_port" "$pelk_pid" "$rss0" "$thr0" <<'PY'
import resource, socket, sys, time
port, pid, rss0, thr0 = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = []
req = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    data = s.recv(4096)
    assert data.startswith(b"HTTP/1.1 200"), data[:40]
time.sleep(1)
status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
rss1 = int(status["VmRSS"].split()[0]); thr1 = int(status["Threads"])
print(f"idle keep-alive: 10000 connections open; threads {thr0} -> {thr1}; RSS {rss0//1024} MB -> {rss1//1024} MB "
      f"(+{(rss1-rss0)/1024:.1f} MB, target < 200 MB)")
for s in conns:
    s.close()
PY
