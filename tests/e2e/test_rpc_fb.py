"""The RPC endpoint over HTTP against a real Firebird server."""
import re
import time

import pytest
import requests

from conftest import make_config
from fb_support import fb, fb_ds, full, scalar  # noqa: F401 (fixtures)
from test_client_gone import assert_left_quietly, leave, seconds_until, send_get


def rpc(gw, name):
    return gw.url("/pelk/fb/rpc/" + name)


def test_catalogue_lists_the_package_and_logs_what_it_skips(full):
    out = full.output()
    assert "FUNCTION   PLUS (INTEGER A,INTEGER B) RETURN INTEGER" in out
    assert "PROCEDURE  FLOAT_ARG (INTEGER A) RETURN " in out
    assert "FLOATY" not in out.split("list of available procedures and functions")[1]
    assert "HIDDEN" not in out
    warnings = [line for line in out.splitlines() if "WARN" in line]
    assert any('code=PELK027 error=Unknown return type "10" in "FLOATY"' in w for w in warnings), out
    assert any('code=PELK028 error=Unknown param type "10" in "FLOAT_ARG"' in w for w in warnings), out
    r = requests.get(rpc(full, "floaty"))
    assert (r.status_code, r.json()["code"]) == (404, "PELK001")
    assert requests.get(rpc(full, "float_arg"), params={"a": "3"}).status_code == 200


@pytest.mark.parametrize(
    "method,routine,kwargs,text",
    [
        ("GET", "plus", {"params": {"a": "2", "b": "40"}}, "42"),
        ("POST", "plus", {"json": {"a": 2, "b": 40}}, "42"),
        ("POST", "Plus", {"data": {"A": "2", "b": "40"}}, "42"),
        ("GET", "add_default", {"params": {"a": "5"}}, '"5x"'),
        ("GET", "three", {"params": {"a": "7"}}, '"7,2,3"'),
        ("POST", "three", {"json": {"b": 8, "a": 7}}, '"7,8,3"'),
        ("GET", "echo", {"params": {"x": "Äpfel <&>"}}, '"Äpfel \\u003c\\u0026\\u003e"'),
        ("POST", "echo", {"json": {"x": None}}, "null"),
        ("GET", "exact", {}, "12345678901234.5678"),
        ("POST", "half", {"json": {"x": 3}}, "1.5"),
        ("GET", "stamp", {}, '"2024-01-02T03:04:05.5Z"'),
        ("POST", "is_on", {"json": {"b": True}}, "true"),
        ("POST", "text_len", {"data": "hi ä".encode(), "headers": {"Content-Type": "text/plain; charset=utf-8"}}, "4"),
        ("POST", "blob_len", {"data": b"\x00\x01\xff" * 1000,
                              "headers": {"Content-Type": "application/octet-stream"}}, "3000"),
        ("GET", "empty_blob", {}, "null"),
    ],
)
def test_calls(full, method, routine, kwargs, text):
    r = requests.request(method, rpc(full, routine), **kwargs)
    assert r.status_code == 200, r.text
    assert r.text == text


def test_a_parameter_skipped_before_a_given_one_is_refused(full):
    for params in ({"b": "5"}, {"a": "1", "c": "3"}):
        r = requests.get(rpc(full, "three"), params=params)
        assert r.status_code == 404, r.text
        assert r.json()["code"] == "PELK003"


def test_procedure_with_output_parameters_is_refused(full):
    r = requests.get(rpc(full, "with_out"), params={"a": "1"})
    assert r.status_code == 400
    assert r.json() == {"code": "PELK016", "message": "Error in routine",
                        "details": "procedures with OUT type parameters are not available"}


def test_request_reaches_the_routine(full):
    # A browser sends more header text than the 255 characters of a plain
    # context variable.
    headers = {"X-Trace": "t" * 600, "Accept-Language": "de-DE,de;q=0.9"}
    r = requests.post(rpc(full, "echo_request") + "?q=1", headers=headers, json={})
    assert r.status_code == 200, r.text
    method, path, sent = r.json().split(" ", 2)
    assert (method, path) == ("POST", "/pelk/fb/rpc/echo_request")
    assert '"X-Trace":"' + "t" * 600 + '"' in sent
    assert '"Accept-Language":"de-DE,de;q=0.9"' in sent


def test_routine_sets_headers_and_status(full):
    r = requests.get(rpc(full, "respond"))
    assert r.status_code == 201
    assert r.headers["Content-Type"] == "text/html"
    assert re.findall(r"Set-Cookie: ([^\r]*)", "\r\n".join(f"{k}: {v}" for k, v in r.raw.headers.items())) == \
        ["a=1", "b=2"]


def test_files_reach_the_routine(full):
    files = {"b": ("b.bin", b"\x00\x01\x02", "application/octet-stream"), "a": ("a.txt", b"x" * 70000, "text/plain")}
    r = requests.post(rpc(full, "files_seen"), files=files)
    assert r.status_code == 200, r.text
    assert r.json() == "a:a.txt:text/plain:70000;b:b.bin:application/octet-stream:3;"
    # Without files the table is empty again: its rows end with each call.
    assert requests.get(rpc(full, "files_seen")).text in ('""', "")


def test_failures_roll_back(full, fb):
    env, db = fb
    r = requests.get(rpc(full, "bad_status"))
    assert r.status_code == 500
    assert r.json()["code"] == "PELK022"
    assert scalar(env, db, "select count(*) from notes where t = 'bad_status'") == "0"
    r = requests.post(rpc(full, "note"), json={"t": "kept"})
    assert r.status_code == 200, r.text
    assert scalar(env, db, "select count(*) from notes where t = 'kept'") == "1"


def test_a_call_stops_on_the_server_when_the_client_leaves(gateway, fb):
    env, db = fb
    gw = gateway(make_config([fb_ds(env, db, maxCons=1)]))

    def running():
        return scalar(env, db, "select count(*) from mon$statements "
                               "where mon$state = 1 and mon$attachment_id <> current_connection")

    s = send_get(gw, "/pelk/fb/rpc/spin?n=2000000000")
    assert seconds_until(lambda: running() == "1") is not None, "the statement is not running"
    left = leave(s)
    assert seconds_until(lambda: running() == "0") is not None, "the statement still runs"
    delay = time.monotonic() - left
    print(f"statement gone {delay:.3f}s after the client left")
    assert delay < 2.0

    # The pool's one connection was given up; the next call gets a new one.
    r = requests.get(gw.url("/pelk/fb/rpc/plus?a=1&b=2"), timeout=10)
    assert (r.status_code, r.text) == (200, "3")
    assert_left_quietly(gw, "/pelk/fb/rpc/spin")
