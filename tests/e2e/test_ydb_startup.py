"""A "ydb" datasource whose endpoint does not answer stops start-up within
the creation timeout; one that answers starts, also when the endpoints it
lists cannot be reached."""
import json
import socket
import subprocess
import time

import pytest
import requests

from conftest import PELK_BIN, make_config, sqlite_ds
from ydb_support import FakeYdb, ydb_ds


def test_an_endpoint_that_does_not_answer_stops_startup(tmp_path, shop_db):
    # Takes connections and never says a word.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        ydb = {"name": "orders", "dbType": "YDB", "host": "127.0.0.1", "port": silent.getsockname()[1],
               "dbName": "/local", "parsingSchema": "unused", "minCons": 1, "maxCons": 2, "dmlEnabled": True,
               "login": "reader", "password": "s3cret-pw", "runtimeOptions": {"unsecure": "true"}}
        cfg = make_config([sqlite_ds("shop", shop_db), ydb])
        (tmp_path / "config.json").write_text(json.dumps(cfg))
        start = time.monotonic()
        p = subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=30)
        took = time.monotonic() - start
    finally:
        silent.close()
    assert p.returncode == 1, p.stdout
    lines = [line for line in p.stdout.splitlines() if "error connect to datasource" in line]
    assert len(lines) == 1, p.stdout
    assert "error connect to datasource [id = 2, name = orders]" in lines[0]
    assert "connection timeout exceeded" in lines[0]
    assert 4.5 < took < 9, took
    assert "s3cret-pw" not in p.stdout + p.stderr


def test_wrong_credentials_stop_startup_without_showing_the_password(tmp_path, shop_db):
    fake = FakeYdb(str(tmp_path), {"database": "/local", "user": "reader", "password": "right-pw"})
    try:
        cfg = make_config([sqlite_ds("shop", shop_db),
                           ydb_ds("orders", fake, login="reader", password="wrong-pw")])
        (tmp_path / "config.json").write_text(json.dumps(cfg))
        p = subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    finally:
        fake.stop()
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 2, name = orders]" in p.stdout
    assert "UNAUTHORIZED: Invalid password" in p.stdout
    assert "wrong-pw" not in p.stdout + p.stderr


def closed_address():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"127.0.0.1:{port}"


@pytest.mark.parametrize("options", [{}, {"seedOnly": "true"}])
def test_endpoints_discovery_names_but_cannot_be_reached_leave_the_seed_serving(tmp_path, gateway, options):
    # What a cluster in containers or behind port forwarding answers: node
    # names the gateway cannot reach.
    fake = FakeYdb(str(tmp_path), {"database": "/local", "discovery": [closed_address(), closed_address()],
                                   "tables": {"items": {"columns": [["id", "Int32"]], "rows": [[1], [2]]}}})
    try:
        ds = ydb_ds("orders", fake)
        ds["runtimeOptions"].update(options)
        gw = gateway(make_config([ds]))
        for _ in range(3):
            r = requests.get(gw.url("/pelk/orders/dml/items"))
            assert r.status_code == 200, r.text
            assert [json.loads(line) for line in r.text.splitlines()] == [{"id": 1}, {"id": 2}]
    finally:
        fake.stop()
