"""Concurrent chunked uploads against a running gateway, watching its memory and /status.

Used by the end-to-end suite and, with full-size figures, by bench/body_budget/run.sh.
"""
import subprocess
import threading
import time

import requests


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def chunks(size, piece=1 << 20):
    """`size` bytes in pieces, so that the upload goes chunked."""
    block = b"\x01" * piece
    left = size
    while left > 0:
        n = min(piece, left)
        yield block if n == piece else block[:n]
        left -= n


def status_probe(url):
    """Seconds a /status request took, measured by curl: in a process of its own,
    the uploading threads cannot slow the measurement down."""
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", url],
                         capture_output=True, text=True, timeout=30)
    code, seconds = out.stdout.split()
    return int(code), float(seconds)


def run_uploads(base, pid, count, size, path):
    """Posts `count` chunked bodies of `size` bytes at once to `path`.

    Returns the (status or "dropped", text) of each, the growth of the gateway's
    resident memory at its peak in kB, and the /status probes made meanwhile."""
    # Resets the high-water mark, so that it tells this run's peak alone.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    before = rss_kb(pid)
    results = [None] * count

    def upload(i):
        try:
            r = requests.post(base + path, data=chunks(size), timeout=300,
                              headers={"Content-Type": "application/octet-stream"})
            results[i] = (r.status_code, r.text)
        except requests.RequestException as e:
            results[i] = ("dropped", str(e))

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    probes = []
    while any(t.is_alive() for t in threads):
        probes.append(status_probe(base + "/status"))
        time.sleep(0.05)
    for t in threads:
        t.join()
    # The high-water mark also catches peaks between the probes.
    return results, rss_kb(pid, "VmHWM") - before, probes
