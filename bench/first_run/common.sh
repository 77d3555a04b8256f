# shellcheck shell=bash disable=SC2154
# Sourced by the first-run benchmarks: the helpers both share.  Results go to
# $work/results as "label key value" lines.

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Serves the demo of the tree at $1 on port $2, so that a run here does not
# collide with whatever holds the demo's own port.
use_port() {
  /usr/bin/python3 - "$1/examples/demo/config.json" "$2" <<'PY'
import json, sys
path, port = sys.argv[1], sys.argv[2]
conf = json.load(open(path))
conf["app"]["port"] = port
json.dump(conf, open(path, "w"), indent=2)
PY
}

# Prefixes each line of its input with the time it arrived.
stamp() { local line; while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

# Prints the time /status first answered on port $2; fails when process $1
# ends first or $3 seconds pass.
wait_status() {
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    if curl -sf -o /dev/null "http://127.0.0.1:$2/status"; then echo "$EPOCHREALTIME"; return 0; fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# label t0 t_answer t_first_compile_step
report() {
  /usr/bin/python3 - "$@" >>"$work/results" <<'PY'
import sys
label, t0, answer, step = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
print(label, "first_answer", round(answer - t0, 1))
if step:
    print(label, "until_first_compile", round(float(step) - t0, 1))
PY
  grep "^$1 " "$work/results" | sed 's/^/   /'
}

# Prints every key both labels have, with the ratio $2 / $1.
ratio() {
  /usr/bin/python3 - "$work/results" "$1" "$2" <<'PY'
import sys
path, a, b = sys.argv[1:]
rows = {}
for line in open(path):
    label, key, value = line.split()
    rows.setdefault(key, {})[label] = float(value)
print(f"{'':24}{a:>10}{b:>10}{b + '/' + a:>12}")
for key, v in rows.items():
    if a in v and b in v:
        print(f"{key:24}{v[a]:>10.1f}{v[b]:>10.1f}{v[b] / v[a]:>12.2f}")
PY
}
