# Sourced by the gateway benchmarks.  With BENCH_METRICS=on the gateway gets an
# admin port, so that every request is measured; off (the default) it runs
# without metrics.  Leaves $admin_member, a JSON member to append inside "app"
# (empty when off), and metrics_report, which prints how many requests the
# metrics counted.
admin_member=""
if [ "${BENCH_METRICS:-off}" = on ]; then
  admin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  admin_member=", \"adminPort\": \"$admin_port\""
fi
metrics_report() {
  if [ -z "$admin_member" ]; then
    echo "metrics: off"
    return
  fi
  echo "metrics: on; requests counted: $(curl -s "http://127.0.0.1:$admin_port/metrics" |
    awk '/^pelk_http_requests_total/ {s += $2} END {printf "%d", s}')"
}
