#!/usr/bin/env bash
# Memory of the gateway under many large uploads at once.
#
# Starts a throwaway PostgreSQL 15 with tests/e2e/pg_schema.sql and build/pelk
# with the default body settings (maxBodySize 256 MB, bodyMemoryBudget
# 1024 MB), then posts UPLOADS (default 20) chunked bodies of UPLOAD_MB
# (default 200) megabytes at once to a routine taking bytea, and prints how
# each was answered, the peak growth of the gateway's resident memory against
# the budget, and the /status requests made meanwhile against the same
# requests made idle just before (the target: each within 100 ms).
#
# Environment: PELK_BIN (default build/pelk), UPLOADS, UPLOAD_MB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../rpc_pg/common.sh"

uploads=${UPLOADS:-20}
upload_mb=${UPLOAD_MB:-200}
PYTHONPATH="$root/tests/e2e" python3 - "$PELK_URL" "$pelk_pid" "$uploads" "$upload_mb" <<'PY'
import collections
import sys

from body_load import run_uploads, status_probe

base, pid, count, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
budget_mb = 1024
idle = sorted(status_probe(base + "/status")[1] for _ in range(20))
results, growth_kb, probes = run_uploads(base, pid, count, mb * 1000 * 1000, "/pelk/bench/rpc/blob_size")
codes = collections.Counter(code for code, _ in results)
wrong = [r for r in results if r[0] == 200 and r[1] != str(mb * 1000 * 1000)]
busy = sorted(s for _, s in probes)
slowest = busy[-1] * 1000 if busy else float("nan")
print(f"uploads: {count} x {mb} MB chunked, {count * mb} MB in all, budget {budget_mb} MB")
print("answers: " + ", ".join(f"{code}: {n}" for code, n in sorted(codes.items(), key=str)))
print(f"peak resident growth: {growth_kb / 1024:.0f} MB = {growth_kb / 1024 / budget_mb:.2f} x budget "
      f"(limit: budget + 200 MB = {(budget_mb + 200) / budget_mb:.2f} x)")
print(f"/status idle: median {idle[len(idle) // 2] * 1000:.1f} ms, slowest {idle[-1] * 1000:.1f} ms")
print(f"/status during the uploads: {len(busy)} requests, median {busy[len(busy) // 2] * 1000:.1f} ms, "
      f"slowest {slowest:.1f} ms = {busy[-1] / idle[-1]:.1f} x the slowest idle")
ok = set(codes) <= {200, 413, 503} and not wrong and growth_kb < (budget_mb + 200) * 1024 and slowest < 100
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
