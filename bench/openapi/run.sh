#!/usr/bin/env bash
# Builds and runs the API description benchmark; prints, per catalogue, the
# build time, the document's size, and the ratio of the build to encoding
# the same assembled document (the baseline of the same run).
set -euo pipefail
cd "$(dirname "$0")/../.."
./scripts/setup bench
# The benchmarks are configured in only for this build: left on, every later
# ./scripts/build would build them all.
trap 'cmake -S . -B build -DPELK_BENCH=OFF >/dev/null' EXIT
cmake -S . -B build -G Ninja -DPELK_BENCH=ON >/dev/null
cmake --build build -j "${PELK_JOBS:-2}" --target bench_openapi >/dev/null
build/bench/openapi/bench_openapi --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >build/bench_openapi.json
/usr/bin/python3 - build/bench_openapi.json <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
for args, label in (("1000/0", "1 000 routines"), ("1000/100", "1 000 routines + 100 tables of 10 columns")):
    build = runs[f"BM_Build/{args}_median"]
    encode = runs[f"BM_EncodeOnly/{args}_median"]
    print(f"{label}: build {build['real_time']:.1f} ms, {build['doc_bytes'] / 1e6:.2f} MB; "
          f"encoding alone {encode['real_time']:.1f} ms; build / encoding = {build['real_time'] / encode['real_time']:.2f}")
PY
