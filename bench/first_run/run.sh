#!/usr/bin/env bash
# The build a new user waits for, on this machine with the packages already
# installed, for two revisions in the same run.  Each revision is cloned into
# a throwaway folder and built with the compiler cache off:
#   1. ./scripts/run: seconds until /status first answers, and the processor
#      time (user + system, all processes) spent until then, which a loaded
#      machine disturbs far less than the wall time;
#   2. the build of ./scripts/test (everything, tests included) from an
#      empty build folder: wall and processor time, and its five longest
#      steps.
# Prints both and the ratios (revision / base).  The load average is printed
# with each run: on a busy machine compare processor times.
# Usage: bench/first_run/run.sh BASE_REV [REV (default HEAD)]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
base_rev=${1:?usage: $0 BASE_REV [REV]}
rev=${2:-HEAD}
. "$here/common.sh"
"$repo/scripts/setup" test

work=$(mktemp -d /tmp/pelk-first-run.XXXXXX)
job=""
# The gateway runs as the child of /usr/bin/time, which must live on to
# write what the run cost.
stop_gateway() {
  local p
  for p in $(ps -o pid= --ppid "$job"); do kill "$p" 2>/dev/null || true; done
  wait "$job" 2>/dev/null || true
  job=""
}
cleanup() {
  if [ -n "$job" ]; then stop_gateway; fi
  rm -rf "$work"
}
trap cleanup EXIT
export CCACHE_DISABLE=1

measure() {
  local label=$1 r=$2 dir="$work/$1" port t0 t_answer
  git clone -q "$repo" "$dir"
  git -C "$dir" checkout -q "$(git -C "$repo" rev-parse "$r")"
  port=$(free_port)
  use_port "$dir" "$port"
  echo "== $label ($(git -C "$dir" rev-parse --short HEAD)): ./scripts/run; $(load)"
  t0=$EPOCHREALTIME
  (cd "$dir" && exec /usr/bin/time -f "%U %S" -o "$work/$label.cpu" ./scripts/run) > >(stamp >"$work/$label.log") 2>&1 &
  job=$!
  t_answer=$(wait_status "$job" "$port" 3600) || { tail -n 30 "$work/$label.log" >&2; echo "$label: failed" >&2; exit 1; }
  stop_gateway
  report "$label" "$t0" "$t_answer" "$(awk '$2 ~ /^\[1\// {print $1; exit}' "$work/$label.log")"
  awk -v l="$label" '{print l, "run_cpu_seconds", $1 + $2}' "$work/$label.cpu" | tee -a "$work/results" | sed 's/^/   /'

  echo "== $label: the test command's build from an empty build folder; $(load)"
  rm -rf "$dir/build"
  (cd "$dir" && /usr/bin/time -f "%e %U %S" -o "$work/$label.test-build" ./scripts/build -DPELK_TESTS=ON >/dev/null)
  awk -v l="$label" '{print l, "test_build_wall", $1; print l, "test_build_cpu_seconds", $2 + $3}' \
    "$work/$label.test-build" | tee -a "$work/results" | sed 's/^/   /'
  echo "   longest steps (wall seconds under the load above):"
  awk 'NR > 1 {printf "%8.1f %s\n", ($2 - $1) / 1000, $4}' "$dir/build/.ninja_log" | sort -rn | head -n 5
  echo "   after: $(load)"
  rm -rf "$dir"
}

measure base "$base_rev"
measure head "$rev"
ratio base head
