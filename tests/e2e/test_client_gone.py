"""A request ends when its client goes away; request bodies keep to the memory budget."""
import socket
import sqlite3
import struct
import time

import pytest
import requests

from body_load import run_uploads
from conftest import make_config, sqlite_ds
from pg_support import fresh_database, pg_ds, pg_env, psql


def send_get(gw, path):
    """A connection with a GET sent on it, whose answer nobody reads."""
    s = socket.create_connection(("127.0.0.1", gw.port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: test\r\n\r\n".encode())
    return s


def leave(s, reset=False):
    """Closes the connection (or resets it); returns when."""
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    return time.monotonic()


def seconds_until(check, limit=10):
    """Seconds until check() holds, polled; None when it never did within `limit`."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if check():
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def assert_left_quietly(gw, path):
    out = gw.output()
    assert "client closed the connection" in out and f"path={path.split('?')[0]}" in out, out
    assert "[ERROR" not in out, out


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


@pytest.mark.parametrize("path,reset", [("/pelk/pg/rpc/nap?s=20", False), ("/pelk/pg/dml/slow_rows", True)])
def test_postgres_work_stops_when_the_client_leaves(gateway, pg, path, reset):
    env, db = pg
    gw = gateway(make_config([pg_ds(env, db, maxCons=1)]))

    def backends(where):
        return psql(env, db, f"select pid from pg_stat_activity where datname = current_database() and {where}")

    s = send_get(gw, path)
    time.sleep(1.0)
    pid = backends("wait_event = 'PgSleep'")
    assert pid, "the statement is not running"
    left = leave(s, reset)
    assert seconds_until(lambda: backends(f"pid = {pid}") == "") is not None
    delay = time.monotonic() - left
    print(f"{path}: backend gone {delay:.3f}s after the client left")
    assert delay < 1.0

    # The one connection of the pool is free again at once.
    t0 = time.monotonic()
    r = requests.get(gw.url("/pelk/pg/rpc/add?a=1&b=2"), timeout=10)
    assert (r.status_code, r.text) == (200, "3")
    assert time.monotonic() - t0 < 1.0
    assert_left_quietly(gw, path)


def test_sqlite_select_stops_computing_when_the_client_leaves(gateway, tmp_path):
    path = str(tmp_path / "slow.db")
    con = sqlite3.connect(path)
    con.executescript("""
        CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);
        INSERT INTO items VALUES (1, 'one');
        CREATE VIEW slow AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000000)
          SELECT count(*) AS n FROM c;
    """)
    con.close()
    gw = gateway(make_config([sqlite_ds("lite", path, minCons=1, maxCons=1)]))
    s = send_get(gw, "/pelk/lite/dml/slow")
    time.sleep(1.0)
    left = leave(s)

    # The pool's one connection comes back only once the statement stopped.
    r = requests.get(gw.url("/pelk/lite/dml/items"), timeout=10)
    delay = time.monotonic() - left
    assert r.status_code == 200 and r.json() == {"id": 1, "name": "one"}
    print(f"sqlite: the next select answered {delay:.3f}s after the client left")
    assert delay < 1.0
    assert_left_quietly(gw, "/pelk/lite/dml/slow")


def test_concurrent_large_uploads_keep_to_the_memory_budget(gateway, pg):
    # The full figure is 20 uploads of 200 MB against a 1024 MB budget
    # (bench/body_budget/run.sh, which also times /status); here the same
    # ratio of total to budget at a thirty-second of the size.
    env, db = pg
    budget_mb, count, size = 32, 20, 6_250_000
    config = make_config([pg_ds(env, db, maxCons=4)])
    config["app"]["bodyMemoryBudget"] = budget_mb
    gw = gateway(config)

    results, growth_kb, probes = run_uploads(gw.base, gw.proc.pid, count, size, "/pelk/pg/rpc/blob_size")
    codes = [code for code, _ in results]
    print(f"uploads: {codes.count(200)} answered 200, {codes.count(503)} 503; peak growth {growth_kb / 1024:.1f} MB "
          f"for a budget of {budget_mb} MB")
    assert set(codes) <= {200, 413, 503}, results
    assert all(text == str(size) for code, text in results if code == 200), results
    assert codes.count(200) > 0
    assert growth_kb < (budget_mb + budget_mb * 200 / 1024) * 1024, f"grew {growth_kb} kB"
    assert probes and all(code == 200 for code, _ in probes), "/status went unanswered during the uploads"
    assert "[ERROR" not in gw.output()
