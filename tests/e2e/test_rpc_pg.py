"""The RPC and DML endpoints over HTTP against a real PostgreSQL."""
import json
import time

import pytest
import requests

from conftest import make_config
from pg_support import fresh_database, pg_ds, pg_env, psql


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


@pytest.fixture
def medium(gateway, pg):
    env, db = pg
    return gateway(make_config([pg_ds(env, db)], error_mode="medium"))


@pytest.fixture
def full(gateway, pg):
    env, db = pg
    return gateway(make_config([pg_ds(env, db)], debug=True))


def rpc(gw, name):
    return gw.url("/pelk/pg/rpc/" + name)


@pytest.mark.parametrize(
    "method,routine,kwargs,body",
    [
        ("GET", "hello", {"params": {"name": "bob"}}, {"hello": "bob"}),
        ("GET", "hello", {}, {"hello": "world"}),
        ("GET", "add", {"params": {"a": "2", "b": "40"}}, 42),
        ("POST", "add", {"json": {"a": 2, "b": 40}}, 42),
        ("POST", "add", {"data": {"a": "2", "b": "40"}}, 42),
        ("POST", "sum_all", {"json": {"a": 1, "rest": [2, 3, 4]}}, 10),
        ("POST", "blob_size", {"data": b"\x00\x01\x02\xff", "headers": {"Content-Type": "application/octet-stream"}}, 4),
        ("POST", "single_text", {"data": "hi there", "headers": {"Content-Type": "text/plain"}}, "got:hi there"),
        ("GET", "echo", {"params": {"x": ""}}, {"x": ""}),
        ("POST", "echo", {"json": {"x": None}}, {"x": None}),
        ("GET", "nothing", {}, None),
        ("POST", "add_note", {"json": {"note": "from rpc"}}, None),
    ],
)
def test_calls(medium, method, routine, kwargs, body):
    r = requests.request(method, rpc(medium, routine), **kwargs)
    assert r.status_code == 200, r.text
    assert r.json() == body


def test_result_kinds_keep_exact_text(medium):
    r = requests.get(rpc(medium, "big_numbers"))
    assert r.text == '{"big":9007199254740993,"exact":0.10000000000000000001}'
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert requests.get(rpc(medium, "exact_numeric")).text == "12345678901234567890.123456789"
    assert requests.get(rpc(medium, "when_now")).text == '"2024-01-02T03:04:05.5Z"'
    r = requests.get(rpc(medium, "nothing"))
    assert (r.text, r.headers["Content-Type"]) == ("null", "application/json")


def test_request_reaches_the_session(medium):
    r = requests.get(rpc(medium, "request_info"), headers={"X-Custom": "a<b", "x-two": "2"})
    info = r.json()
    assert info["method"] == "GET"
    assert info["path"] == "/pelk/pg/rpc/request_info"
    assert info["headers"]["X-Custom"] == "a<b" and info["headers"]["X-Two"] == "2"
    assert "Host" not in info["headers"]


def test_routine_sets_headers_and_status(medium):
    r = requests.get(rpc(medium, "html_page"))
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.raw.headers.getlist("Set-Cookie") == ["a=1", "b=2"]
    assert r.text == '"\\u003cp\\u003ehi\\u003c/p\\u003e"'


def test_uploaded_files_are_visible(medium):
    files = {
        "first": ("a.txt", b"hello", "text/plain"),
        "second": ("b.bin", b"\x00" * 1000, "application/x-raw"),
        "third": ("empty.txt", b"", "text/plain"),
    }
    r = requests.post(rpc(medium, "uploaded"), files=files)
    assert r.status_code == 200, r.text
    assert r.json() == [
        {"file_name": "a.txt", "mime": "text/plain", "name": "first", "size": 5},
        {"file_name": "b.bin", "mime": "application/x-raw", "name": "second", "size": 1000},
        {"file_name": "empty.txt", "mime": "text/plain", "name": "third", "size": 0},
    ]


def test_failures_roll_back(full, pg):
    env, db = pg
    r = requests.get(rpc(full, "bad_status"))
    assert r.status_code == 500 and r.json()["code"] == "PELK022"
    r = requests.get(rpc(full, "user_error"))
    assert r.status_code == 400
    assert r.json() == {"code": "PELK1", "hint": "custom hint", "message": "custom failure", "details": "custom detail"}
    assert psql(env, db, "select count(*) from api.notes where note in ('bad_status', 'user_error')") == "0"
    r = requests.get(rpc(full, "plain_error"))
    assert r.status_code == 500 and r.json()["code"] == "PELK005"


@pytest.mark.parametrize(
    "routine,params,status,body",
    [
        ("no_such", {}, 404, {"code": "001", "hint": "Make sure that routine name is correct or try to reload application",
                              "message": "Routine not found"}),
        ("add", {"zzz": "1"}, 404, {"code": "003", "hint": "Make sure that routine name is correct or try to reload application",
                                   "message": "Routine not found"}),
        ("user_error", {}, 400, {"code": "1", "message": "Database error"}),
        ("plain_error", {}, 500, {"code": "005", "message": "Error execute function"}),
    ],
)
def test_errors_in_medium_mode(medium, routine, params, status, body):
    r = requests.get(rpc(medium, routine), params=params)
    assert (r.status_code, r.json()) == (status, body)


@pytest.mark.parametrize(
    "kwargs,code",
    [
        ({"data": "{bad json", "headers": {"Content-Type": "application/json"}}, "PELK007"),
        ({"data": "x", "headers": {"Content-Type": "multipart/form-data; boundary=zz"}}, "PELK008"),
        ({"data": "a=%zz", "headers": {"Content-Type": "application/x-www-form-urlencoded"}}, "PELK009"),
        ({"data": "x", "headers": {"Content-Type": "bad type;;"}}, "PELK007"),
    ],
)
def test_bad_bodies(full, kwargs, code):
    r = requests.post(rpc(full, "add"), **kwargs)
    assert r.status_code == 400 and r.json()["code"] == code, r.text
    assert requests.get(full.url("/status")).status_code == 200


def test_dml_on_postgres(full):
    url = full.url("/pelk/pg/dml/items")
    rows = [json.loads(l) for l in requests.get(url + "?order=id").content.decode().splitlines()]
    assert rows[0] == {"id": 1, "meta": {"k": 12345678901234567890}, "name": "one", "price": 1.50, "tags": ["a", "b"]}
    assert '"k":12345678901234567890' in requests.get(url + "?id=eq.1").text
    r = requests.post(url, json={"id": 10, "name": "ten"}, headers={"Prefer": "return=full"})
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/x-ndjson"
    assert json.loads(r.text) == {"id": 10, "meta": None, "name": "ten", "price": None, "tags": None}
    r = requests.patch(url + "?id=eq.10", json={"name": "TEN"}, headers={"Prefer": "return=keys"})
    assert json.loads(r.text) == {"id": 10}
    r = requests.delete(full.url("/pelk/pg/dml/nokey"), headers={"Prefer": "return=keys"})
    assert r.status_code == 400 and r.json()["code"] == "PELK051"
    r = requests.delete(url + "?id=eq.10", headers={"Prefer": "return=minimal"})
    assert (r.status_code, r.json()) == (200, {"affected_rows": 1})


@pytest.mark.parametrize(
    "method,table,status,code",
    [
        ("GET", "guarded", 200, None),
        ("POST", "guarded", 400, "PELK016"),
        ("GET", "locked", 400, "PELK016"),
        ("GET", "loud", 400, "PELK7"),
    ],
)
def test_dml_validation(full, method, table, status, code):
    r = requests.request(method, full.url("/pelk/pg/dml/" + table), json={"id": 5, "who": "x"})
    assert r.status_code == status, r.text
    if code:
        assert r.json()["code"] == code


def test_notify_reloads_catalogue(medium, pg):
    env, db = pg
    psql(env, db, "create or replace function api.late_arrival() returns integer language sql as $$ select 7 $$")
    assert requests.get(rpc(medium, "late_arrival")).status_code == 404
    psql(env, db, "notify pelk, 'Reload'")
    time.sleep(0.5)
    assert requests.get(rpc(medium, "late_arrival")).status_code == 404
    psql(env, db, "notify pelk, 'reload'")
    deadline = time.time() + 10
    while time.time() < deadline:
        r = requests.get(rpc(medium, "late_arrival"))
        if r.status_code == 200:
            break
        time.sleep(0.1)
    assert (r.status_code, r.text) == (200, "7")
    psql(env, db, "drop function api.late_arrival()")
    assert requests.get(medium.url("/pelk/pg/reload")).text == "[ pg ] cache has been successfully reloaded"
    assert requests.get(rpc(medium, "late_arrival")).status_code == 404


def test_listener_does_not_starve_a_single_connection_pool(gateway, pg):
    env, db = pg
    gw = gateway(make_config([pg_ds(env, db, minCons=1, maxCons=1)]))
    for _ in range(3):
        assert requests.get(rpc(gw, "add"), params={"a": 1, "b": 1}, timeout=10).text == "2"


def test_one_connection_serves_many_concurrent_callers(gateway, pg):
    from concurrent.futures import ThreadPoolExecutor

    env, db = pg
    gw = gateway(make_config([pg_ds(env, db, minCons=1, maxCons=1)]))

    def call(i):
        if i % 2:
            r = requests.get(rpc(gw, "big_text"), params={"n": 100000}, timeout=30)
            # Answered whole from memory: a length, not chunks.
            return r.status_code, len(r.json()), r.headers.get("Content-Length"), r.headers.get("Transfer-Encoding")
        r = requests.get(rpc(gw, "add"), params={"a": i, "b": 1}, timeout=30)
        return r.status_code, r.json(), None, None

    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(call, range(40)))
    for i, got in enumerate(results):
        if i % 2:
            assert got == (200, 100000, str(100002), None), got
        else:
            assert got == (200, i + 1, None, None), got


def read_answer(s, buf):
    """One Content-Length answer from the socket; returns (status line, body, rest of buf)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, buf
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")))
    while len(buf) < length:
        chunk = s.recv(65536)
        assert chunk, buf
        buf += chunk
    return head.split(b"\r\n")[0].decode(), buf[:length].decode(), buf[length:]


@pytest.mark.parametrize("second_after", ["at once", "while served", "after the answer"])
def test_calls_on_one_connection_are_answered_in_order(gateway, pg, second_after):
    import socket

    env, db = pg
    gw = gateway(make_config([pg_ds(env, db)]))
    first = b"GET /pelk/pg/rpc/nap?s=0.3 HTTP/1.1\r\nHost: t\r\n\r\n"
    second = b"GET /pelk/pg/rpc/add?a=20&b=22 HTTP/1.1\r\nHost: t\r\n\r\n"
    third = b"GET /pelk/pg/rpc/add?a=1&b=2 HTTP/1.1\r\nHost: t\r\n\r\n"
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        buf = b""
        if second_after == "at once":
            s.sendall(first + second)
        else:
            s.sendall(first)
            if second_after == "while served":
                time.sleep(0.15)
                s.sendall(second)
        answers = [read_answer(s, buf)]
        buf = answers[0][2]
        if second_after == "after the answer":
            s.sendall(second)
        answers.append(read_answer(s, buf))
        s.sendall(third)
        answers.append(read_answer(s, answers[1][2]))
    assert [a[:2] for a in answers] == [("HTTP/1.1 200 OK", "1"), ("HTTP/1.1 200 OK", "42"), ("HTTP/1.1 200 OK", "3")]


def test_sigterm_lets_calls_waiting_on_the_database_finish(gateway, pg):
    import signal
    import threading

    env, db = pg
    gw = gateway(make_config([pg_ds(env, db)]))
    result = {}

    def client():
        r = requests.get(rpc(gw, "nap"), params={"s": 1}, timeout=30)
        result["answer"] = (r.status_code, r.text)

    t = threading.Thread(target=client)
    t.start()
    time.sleep(0.4)
    assert gw.stop(signal.SIGTERM) == 0, gw.output()
    t.join(30)
    assert result.get("answer") == (200, "1")
    assert "shutdown complete" in gw.output()


def test_xlsx_export_of_time_points(medium):
    import io
    import zipfile

    import openpyxl

    r = requests.get(medium.url("/pelk/pg/dml/bench_rows?select=id,val,made&order=id&limit=3"),
                     headers={"X-Format": "xlsx"})
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/zip"
    archive = zipfile.ZipFile(io.BytesIO(r.content))
    ws = openpyxl.load_workbook(io.BytesIO(archive.read("bench_rows.xlsx")))["New Sheet"]
    assert [c.value for c in ws[1]][:3] == ["id", "val", "made"]
    made = ws.cell(row=2, column=3)
    # a timestamptz is a number in a date style: 2024-01-01 00:01:00 UTC
    assert made.is_date and (made.value.year, made.value.month, made.value.day, made.value.minute) == (2024, 1, 1, 1)
    assert ws.cell(row=2, column=1).value == 1 and ws.cell(row=2, column=2).value == 1.25
