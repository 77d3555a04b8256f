"""The admin port (liveness, readiness, metrics) and secrets taken from the environment."""
import os
import re
import socket
import subprocess
import time

import requests

from conftest import free_port, make_config, sqlite_ds
from pg_support import PG_SERVER, fresh_database, pg_ds, pg_env, psql

# One sample line of the text exposition format: name, optional labels, value.
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*\})? '
                    r'(-?[0-9.e+-]+|[+-]Inf|NaN)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def scrape(admin_port):
    """The samples of /metrics as {(name, frozenset(labels)): value}; fails on any malformed line."""
    r = requests.get(f"http://127.0.0.1:{admin_port}/metrics")
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for line in r.text.split("\n"):
        if line == "" or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


def listening_ports(pid):
    """The TCP ports the process listens on, from its sockets and the kernel's tables."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:  # closed meanwhile (a pool connection, say): not a listener
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).readlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:  # LISTEN
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def test_metrics_parse_and_count_exactly_the_requests_made(gateway, shop_db):
    admin = free_port()
    gw = gateway(make_config([sqlite_ds("shop", shop_db)], admin_port=admin))
    assert listening_ports(gw.proc.pid) == {gw.port, admin}
    before = scrape(admin)

    for _ in range(3):
        assert requests.get(gw.url("/status")).status_code == 200
    assert requests.get(gw.url("/pelk/shop/dml/items?order=id")).status_code == 200
    assert requests.get(gw.url("/pelk/shop/dml/items?id=eq.1"), headers={"X-Format": "csv"}).status_code == 200
    assert requests.get(gw.url("/pelk/shop/dml/missing")).status_code == 500
    assert requests.get(gw.url("/metrics")).status_code == 404, "the public port does not serve metrics"
    assert requests.post(gw.url("/status")).status_code == 405

    # A request is counted once its last byte is handed to the socket, which
    # may be a moment after the client has read it.
    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    deadline = time.time() + 5
    while True:
        after = scrape(admin)
        total = sum(v - before.get(k, 0.0) for k, v in after.items()
                    if k[0] == "pelk_http_requests_total")
        if total >= 8 or time.time() > deadline:
            break
        time.sleep(0.05)
    assert total == 8

    assert moved("pelk_http_requests_total", kind="status", method="GET", status="2xx") == 3
    assert moved("pelk_http_requests_total", kind="dml", method="GET", status="2xx") == 2
    assert moved("pelk_http_requests_total", kind="dml", method="GET", status="5xx") == 1
    assert moved("pelk_http_requests_total", kind="other", method="GET", status="4xx") == 1
    assert moved("pelk_http_requests_total", kind="other", method="POST", status="4xx") == 1
    assert moved("pelk_http_request_duration_seconds_count", kind="dml", method="GET") == 3
    assert moved("pelk_http_request_duration_seconds_bucket", kind="status", method="GET", le="+Inf") == 3
    assert moved("pelk_http_request_duration_seconds_sum", kind="status", method="GET") > 0
    assert moved("pelk_http_response_bytes_total", kind="status") > 3 * len('{"status":"UP"}')
    assert moved("pelk_rows_streamed_total", format="ndjson") == 3
    assert moved("pelk_rows_streamed_total", format="csv") == 1
    assert moved("pelk_db_errors_total", datasource="shop", code="PELK052") == 1
    assert value(after, "pelk_http_requests_in_flight") == 0
    assert value(after, "pelk_pool_open_connections", datasource="shop") >= 1
    assert value(after, "pelk_pool_in_use_connections", datasource="shop") == 0
    # Cumulative buckets never decrease.
    buckets = sorted((float(dict(k[1])["le"]), v) for k, v in after.items()
                     if k[0] == "pelk_http_request_duration_seconds_bucket" and dict(k[1])["kind"] == "dml")
    assert [v for _, v in buckets] == sorted(v for _, v in buckets)


def test_metrics_of_a_postgres_datasource(gateway):
    env = pg_env()
    db = fresh_database(env)
    admin = free_port()
    gw = gateway(make_config([pg_ds(env, db)], admin_port=admin))
    before = scrape(admin)

    assert requests.get(gw.url("/pelk/pg/rpc/add?a=1&b=2")).text == "3"
    assert requests.get(gw.url("/pelk/pg/rpc/user_error")).status_code == 400
    assert requests.get(gw.url("/pelk/pg/rpc/plain_error")).status_code == 500
    psql(env, db, "create function api.late_arrival() returns integer language sql as $$ select 7 $$")
    assert requests.get(gw.url("/pelk/pg/reload")).status_code == 200

    deadline = time.time() + 5
    while True:
        after = scrape(admin)
        done = value(after, "pelk_http_requests_total", kind="reload", method="GET", status="2xx")
        if done == 1 or time.time() > deadline:
            break
        time.sleep(0.05)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert moved("pelk_http_requests_total", kind="rpc", method="GET", status="2xx") == 1
    assert moved("pelk_http_requests_total", kind="rpc", method="GET", status="4xx") == 1
    assert moved("pelk_http_requests_total", kind="reload", method="GET", status="2xx") == 1
    assert moved("pelk_http_requests_total", kind="rpc", method="GET", status="5xx") == 1
    assert moved("pelk_db_errors_total", datasource="pg", code="PELK1") == 1, "the routine's own code"
    assert moved("pelk_db_errors_total", datasource="pg", code="PELK005") == 1
    assert moved("pelk_catalogue_reloads_total", datasource="pg") == 1
    assert value(after, "pelk_catalogue_reload_failures_total", datasource="pg") == 0
    assert moved("pelk_catalogue_routines", datasource="pg") == 1, "the new routine is in the catalogue"
    assert value(after, "pelk_pool_open_connections", datasource="pg") >= 1
    open_ = value(after, "pelk_pool_open_connections", datasource="pg")
    assert value(after, "pelk_pool_idle_connections", datasource="pg") + \
        value(after, "pelk_pool_in_use_connections", datasource="pg") <= open_


def test_ready_follows_a_postgres_datasource_down_and_back(gateway, own_pg, shop_db):
    d, env = own_pg
    admin = free_port()
    gw = gateway(make_config([pg_ds(env, env["PELK_PG_DB"]), sqlite_ds("shop", shop_db)], admin_port=admin))
    live = f"http://127.0.0.1:{admin}/live"
    ready = f"http://127.0.0.1:{admin}/ready"
    assert requests.get(live).status_code == 200
    r = requests.get(ready)
    assert r.status_code == 200, r.text
    assert r.json() == {"status": "ready", "datasources": [{"name": "pg", "state": "up"},
                                                            {"name": "shop", "state": "up"}]}

    subprocess.run([PG_SERVER, "stop", d], check=True, capture_output=True)
    deadline = time.time() + 15
    while True:
        t0 = time.time()
        r = requests.get(ready, timeout=10)
        assert time.time() - t0 < 1.5, "a readiness check waited more than a second"
        if r.status_code == 503 or time.time() > deadline:
            break
        time.sleep(0.2)
    assert r.status_code == 503
    states = {ds["name"]: ds for ds in r.json()["datasources"]}
    # Why it is down names the database's host: the log has it, the probe not.
    assert states["pg"] == {"name": "pg", "state": "down"}
    assert states["shop"] == {"name": "shop", "state": "up"}
    assert re.search(r"\[WARN \]\S* datasource not ready name=pg error=\S", gw.output())
    assert r.json()["status"] == "not ready"
    assert requests.get(live).status_code == 200, "liveness does not depend on the databases"

    subprocess.run([PG_SERVER, "start", d], check=True, capture_output=True)
    deadline = time.time() + 20
    while requests.get(ready, timeout=10).status_code != 200:
        assert time.time() < deadline, "readiness did not come back"
        time.sleep(0.2)
    assert "datasource ready name=pg" in gw.output()


def test_no_admin_port_opens_no_second_port(gateway, shop_db):
    gw = gateway(make_config([sqlite_ds("shop", shop_db)]))
    assert listening_ports(gw.proc.pid) == {gw.port}


def test_admin_port_that_cannot_be_bound_stops_startup(gateway, shop_db):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        gw = gateway(make_config([sqlite_ds("shop", shop_db)], admin_port=taken.getsockname()[1]), wait=False)
        assert gw.proc.wait(15) == 1
    assert "admin server error" in gw.output()


def test_password_from_the_environment(gateway):
    env = pg_env()
    db = fresh_database(env)
    cfg = make_config([pg_ds(env, db, password="${PELK_E2E_PG_PASSWORD}")])
    gw = gateway(cfg, env={"PELK_E2E_PG_PASSWORD": env["PELK_PG_PASSWORD"]})
    r = requests.get(gw.url("/pelk/pg/rpc/add?a=1&b=2"))
    assert (r.status_code, r.text) == (200, "3")
    gw.stop()
    assert env["PELK_PG_PASSWORD"] not in gw.output()


def test_unset_variable_stops_startup_naming_key_and_variable(gateway):
    env = pg_env()
    cfg = make_config([pg_ds(env, env["PELK_PG_DB"], password="${PELK_E2E_UNSET_SECRET}")])
    os.environ.pop("PELK_E2E_UNSET_SECRET", None)
    gw = gateway(cfg, wait=False)
    assert gw.proc.wait(15) == 1
    out = gw.output()
    assert "error read config" in out
    assert "datasources[1].password: environment variable PELK_E2E_UNSET_SECRET is not set" in out
