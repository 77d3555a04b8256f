"""Clients that stall, lie about lengths, never read or flood: none of them stops the gateway.

Each test plays the hostile client with raw sockets while honest requests go on
beside it.  Deadlines are shortened through the configuration where a test waits
for one to pass.
"""
import os
import re
import select
import socket
import threading
import time

import pytest
import requests

from body_load import rss_kb
from conftest import make_config, sqlite_ds
from pg_support import fresh_database, pg_ds, pg_env, psql

SMALL_BUFFER = 4096


def hostile_socket(port, host="127.0.0.1", small_window=False):
    s = socket.socket()
    if small_window:
        # Before connecting, so that the window the server sees stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_BUFFER)
    s.connect((host, port))
    return s


def seconds(f):
    t0 = time.monotonic()
    result = f()
    return time.monotonic() - t0, result


def until_closed(s, limit=10):
    """Seconds until the server ends the connection (what it sends is read and
    dropped); None when it does not within `limit`."""
    s.settimeout(limit)
    t0 = time.monotonic()
    try:
        while s.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    return time.monotonic() - t0


def honest_requests_answer_at_once(gw, paths, limit=1.0):
    for path in paths:
        took, r = seconds(lambda: requests.get(gw.url(path), timeout=10))
        assert r.status_code == 200, (path, r.text)
        print(f"{path}: {took:.3f}s")
        assert took < limit, f"{path} took {took:.2f}s"


@pytest.fixture
def shop(gateway, shop_db):
    def start(**app):
        config = make_config([sqlite_ds("shop", shop_db)])
        config["app"].update(app)
        return gateway(config)
    return start


def test_clients_that_pipeline_and_never_read_stall_only_themselves(shop):
    gw = shop()
    burst = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n" * 20000
    hogs = []
    # One more such client than there are event loops (one per core).
    for _ in range((os.cpu_count() or 1) + 1):
        s = hostile_socket(gw.port, small_window=True)
        s.setblocking(False)
        sent = 0
        deadline = time.monotonic() + 5
        while sent < len(burst) and time.monotonic() < deadline:
            try:
                sent += s.send(burst[sent:])
            except BlockingIOError:
                time.sleep(0.05)
        hogs.append(s)
    time.sleep(0.5)
    honest_requests_answer_at_once(gw, ["/status", "/pelk/shop/dml/items?order=id"])
    for s in hogs:
        s.close()


def test_stalled_chunked_bodies_on_more_connections_than_workers(shop):
    gw = shop()
    stalled = []
    for _ in range(130):
        s = hostile_socket(gw.port)
        s.sendall(b"POST /pelk/shop/dml/items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        stalled.append(s)
    time.sleep(0.5)
    honest_requests_answer_at_once(gw, ["/pelk/shop/dml/items?order=id", "/status"])
    for s in stalled:
        s.close()


def test_announced_bodies_that_never_come_cost_no_memory(shop):
    gw = shop()
    before = rss_kb(gw.proc.pid)
    idle = []
    for _ in range(600):
        s = hostile_socket(gw.port)
        # The first byte of the body, and no more.
        s.sendall(b"POST /pelk/shop/dml/items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 1048576\r\n\r\n{")
        idle.append(s)
    time.sleep(1)
    grown_mb = (rss_kb(gw.proc.pid) - before) / 1024
    took, r = seconds(lambda: requests.post(gw.url("/pelk/shop/dml/items"), json={"id": 9, "name": "plum"},
                                            timeout=10))
    print(f"600 announced 1 MiB bodies: resident memory grew {grown_mb:.1f} MB; an insert took {took:.3f}s")
    # The default budget is 1 GiB: charged twice what was announced, the 600
    # bodies would have taken all of it, and the insert would wait for room.
    assert r.status_code == 201, r.text
    assert took < 1.0
    assert grown_mb < 30
    for s in idle:
        s.close()


@pytest.mark.parametrize("sent,deadline", [
    (b"GET /status HTTP/1.1\r\nHost: x\r\nX-Half: ", "header"),
    (b"POST /pelk/shop/dml/items HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"id\":", "body"),
], ids=["half-a-header", "half-a-body"])
def test_a_connection_that_stalls_is_closed_at_its_deadline(shop, sent, deadline):
    gw = shop(headerTimeout=1, bodyTimeout=1)
    s = hostile_socket(gw.port)
    s.sendall(sent)
    closed = until_closed(s)
    print(f"{deadline}: closed after {closed}s")
    assert closed is not None and 0.8 <= closed < 3
    out = gw.output()
    assert f"http: request {deadline} deadline passed" in out, out
    assert "[ERROR" not in out


@pytest.mark.parametrize("framing", [
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: gzip\r\nContent-Length: 35\r\n",
    b"Content-Length: 35\r\nContent-Length: 2\r\n",
], ids=["not-chunked", "coding-and-length", "lengths-differ"])
def test_ambiguous_framing_is_refused_and_the_body_never_read_as_a_request(shop, framing):
    gw = shop()
    smuggled = b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
    s = hostile_socket(gw.port)
    s.sendall(b"POST /pelk/shop/dml/items HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + smuggled)
    s.settimeout(5)
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 400 "), answer
    assert answer.count(b"HTTP/1.1") == 1, "the body was answered as a request of its own"


def test_running_out_of_descriptors_pauses_accepting_and_recovers(gateway, shop_db):
    config = make_config([sqlite_ds("shop", shop_db)])
    config["app"]["maxConnections"] = 100000  # the descriptors run out first
    gw = gateway(config, nofile=128)
    started = time.monotonic()
    held = [hostile_socket(gw.port) for _ in range(160)]
    time.sleep(1)
    # Taken connections wait for a request; refused ones were answered and closed.
    refused = select.select(held, [], [], 0)[0]
    assert refused, "every connection was taken"
    try:
        answer = refused[-1].recv(4096)
    except ConnectionResetError:
        answer = b""
    assert answer == b"" or answer.startswith(b"HTTP/1.1 503 "), answer

    # While they stay, more clients come; the gateway does not spin.
    def cpu_seconds():
        fields = open(f"/proc/{gw.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    cpu0, t0 = cpu_seconds(), time.monotonic()
    knocking = []
    for _ in range(30):
        knocking.append(hostile_socket(gw.port))
        time.sleep(0.1)
    cpu = cpu_seconds() - cpu0
    elapsed = time.monotonic() - t0
    lines = gw.output().count("http: out of file descriptors")
    print(f"out of descriptors: {len(refused)} of {len(held)} refused; {cpu:.2f}s of CPU in {elapsed:.1f}s; "
          f"{lines} log lines")
    assert cpu < 0.3 * elapsed
    assert 1 <= lines <= time.monotonic() - started + 1

    for s in held + knocking:
        s.close()
    deadline = time.monotonic() + 10
    while True:
        try:
            if requests.get(gw.url("/status"), timeout=2).status_code == 200:
                break
        except requests.RequestException:
            pass
        assert time.monotonic() < deadline, "the gateway did not serve again"
        time.sleep(0.2)
    r = requests.get(gw.url("/pelk/shop/dml/items?order=id"), timeout=5)
    assert r.status_code == 200, r.text
    assert "[ERROR" not in gw.output()


def test_the_connection_limit_refuses_the_rest_and_frees_up(shop):
    gw = shop(maxConnections=5)
    held = [hostile_socket(gw.port) for _ in range(5)]
    time.sleep(0.3)
    extra = hostile_socket(gw.port)
    extra.settimeout(5)
    assert extra.recv(4096).startswith(b"HTTP/1.1 503 ")
    for s in held:
        s.close()
    deadline = time.monotonic() + 5
    while True:
        try:
            if requests.get(gw.url("/status"), timeout=2).status_code == 200:
                break
        except requests.RequestException:
            pass
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert "http: connection limit reached" in gw.output()


def test_the_listeners_bind_the_configured_addresses(gateway, shop_db):
    config = make_config([sqlite_ds("shop", shop_db)], admin_port=str(free_admin_port()))
    config["app"].update(host="127.0.0.2", adminHost="127.0.0.3")
    gw = gateway(config)
    admin = int(config["app"]["adminPort"])
    assert requests.get(f"http://127.0.0.2:{gw.port}/status").status_code == 200
    assert requests.get(f"http://127.0.0.3:{admin}/live").status_code == 200
    for host, port in [("127.0.0.1", gw.port), ("127.0.0.1", admin), ("127.0.0.3", gw.port)]:
        with pytest.raises(requests.ConnectionError):
            requests.get(f"http://{host}:{port}/status", timeout=2)


def free_admin_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def wide_pg():
    env = pg_env()
    db = fresh_database(env)
    psql(env, db, "create table api.wide as select g as id, repeat('x', 1000) as pad from generate_series(1, 100000) g")
    return env, db


def test_exports_to_clients_that_never_read_give_the_pool_back_at_the_send_deadline(gateway, wide_pg):
    env, db = wide_pg
    config = make_config([pg_ds(env, db, maxCons=2, poolTimeout=2)])
    config["app"]["sendTimeout"] = 8
    gw = gateway(config)
    readers = []
    for _ in range(2):
        s = hostile_socket(gw.port, small_window=True)
        s.sendall(b"GET /pelk/pg/dml/wide HTTP/1.1\r\nHost: x\r\n\r\n")
        readers.append(s)
    stalled_at = time.monotonic()
    time.sleep(1)

    # The pool is held: a call and a select wait for the pool deadline, then 503.
    for path in ["/pelk/pg/rpc/add?a=1&b=2", "/pelk/pg/dml/items"]:
        took, r = seconds(lambda: requests.get(gw.url(path), timeout=10))
        print(f"{path} while the pool is held: {r.status_code} after {took:.2f}s")
        assert r.status_code == 503, r.text
        assert r.json()["code"] == "060"
        assert 1.5 <= took < 4

    # Once the send deadline passes, the exports are cancelled and the pool serves.
    while True:
        r = requests.get(gw.url("/pelk/pg/rpc/add?a=1&b=2"), timeout=10)
        if r.status_code == 200:
            break
        assert time.monotonic() - stalled_at < 20, r.text
    assert r.text == "3"
    freed = time.monotonic() - stalled_at
    print(f"the pool served again {freed:.1f}s after the exports stalled")
    out = gw.output()
    assert re.search(r"\[INFO \]\S* http: send deadline passed method=GET path=/pelk/pg/dml/wide", out), out
    assert "[ERROR" not in out, out
    for s in readers:
        s.close()
