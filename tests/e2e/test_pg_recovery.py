"""A PostgreSQL server that goes away and comes back while the gateway serves."""
import subprocess
import threading
import time

import requests

from conftest import make_config
from pg_support import PG_SERVER, pg_ds, psql


def test_requests_fail_cleanly_and_recover(gateway, own_pg):
    d, env = own_pg
    gw = gateway(make_config([pg_ds(env, env["PELK_PG_DB"], maxCons=4)], debug=True))
    add = gw.url("/pelk/pg/rpc/add?a=1&b=2")
    assert requests.get(add).text == "3"

    subprocess.run([PG_SERVER, "stop", d], check=True, capture_output=True)
    codes = set()
    for _ in range(5):
        t0 = time.time()
        r = requests.get(add, timeout=30)
        assert time.time() - t0 < 10, "a request hung on a stopped database"
        assert r.status_code == 500
        codes.add(r.json()["code"])
    assert codes <= {"PELK017", "PELK018", "PELK005"}, codes
    assert requests.get(gw.url("/status")).status_code == 200

    subprocess.run([PG_SERVER, "start", d], check=True, capture_output=True)
    deadline = time.time() + 20
    while time.time() < deadline:
        r = requests.get(add, timeout=30)
        if r.status_code == 200:
            break
        time.sleep(0.2)
    assert (r.status_code, r.text) == (200, "3")

    # The notification listener is back within its retry interval.
    psql(env, env["PELK_PG_DB"], "create function api.after_restart() returns integer language sql as $$ select 9 $$")
    deadline = time.time() + 15
    while time.time() < deadline:
        psql(env, env["PELK_PG_DB"], "notify pelk, 'reload'")
        r = requests.get(gw.url("/pelk/pg/rpc/after_restart"))
        if r.status_code == 200:
            break
        time.sleep(0.5)
    assert (r.status_code, r.text) == (200, "9")


def test_concurrent_reloads_while_calls_run(gateway, own_pg):
    d, env = own_pg
    gw = gateway(make_config([pg_ds(env, env["PELK_PG_DB"], maxCons=8, reloadCacheInterval=1)]))
    stop = threading.Event()
    failures = []

    def caller():
        while not stop.is_set():
            r = requests.get(gw.url("/pelk/pg/rpc/add?a=2&b=2"))
            if (r.status_code, r.text) != (200, "4"):
                failures.append((r.status_code, r.text))

    def reloader():
        while not stop.is_set():
            requests.get(gw.url("/reload"))
            psql(env, env["PELK_PG_DB"], "notify pelk, 'reload'")

    threads = [threading.Thread(target=caller) for _ in range(4)] + [threading.Thread(target=reloader)]
    for t in threads:
        t.start()
    time.sleep(4)
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
