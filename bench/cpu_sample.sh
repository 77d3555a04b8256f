# Sourced by the routine-call benchmarks: the CPU time that each process
# spends per call, sampled in the middle of a load run.  Needs $seconds (the
# run's length) and $work (a temp dir); leaves cpu_ticks, sampled_run and
# per_call.
clk=$(getconf CLK_TCK)
# utime+stime, in clock ticks, of the given processes (all their threads).
# A process that ended since it was listed (a database backend, say) counts
# nothing, instead of failing the pipeline and with it the whole run.
cpu_ticks() {
  local files=() p
  for p in "$@"; do files+=("/proc/$p/stat"); done
  { cat "${files[@]}" 2>/dev/null || true; } | awk '{ sum += $14 + $15 } END { print sum + 0 }'
}
# Runs "$@" in the background for $seconds and samples the CPU ticks of the
# pid lists named by the other arguments from 2 s to 2 s before the end.
# Leaves the tool's output in $work/load.out, the tick counts in $ticks and
# the sampled seconds in $window.
sampled_run() {
  local groups=("${!1}")
  shift
  "$@" >"$work/load.out" 2>&1 &
  local load=$!
  sleep 2
  local g before=() pids=()
  for g in "${groups[@]}"; do
    pids+=("$(eval "$g")")
  done
  local i t0=$EPOCHREALTIME
  for i in "${!pids[@]}"; do before+=("$(cpu_ticks ${pids[$i]})"); done
  sleep $((seconds - 4))
  ticks=()
  window=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  for i in "${!pids[@]}"; do ticks+=($(($(cpu_ticks ${pids[$i]}) - before[i]))); done
  wait "$load"
}
# Microseconds of CPU per call: ticks over the window at the run's rate.
per_call() { awk -v t="$1" -v r="$2" -v c="$clk" -v w="$window" 'BEGIN { printf "%.1f", t / c / w / r * 1e6 }'; }

