# Sourced by the benchmark scripts: best() prints the best wall time, in
# seconds, of $repeats runs of a command (its output thrown away).
best() {
  local b=""
  for _ in $(seq "$repeats"); do
    local t0 t1
    t0=$(date +%s.%N); "$@" > /dev/null; t1=$(date +%s.%N)
    b=$(/usr/bin/python3 -c "t=$t1-$t0; b='$b'; print(t if not b else min(t, float(b)))")
  done
  echo "$b"
}
