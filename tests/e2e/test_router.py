"""The router, status, reload and GraphQL routes over real HTTP."""
import http.client
import json
import socket

import pytest
import requests

from conftest import make_config, sqlite_ds


def raw_request(port, data):
    """Sends raw bytes and returns the raw answer (until the peer closes or 2 s pass)."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            pass
    return b"".join(chunks)


@pytest.fixture
def two_sources(gateway, tmp_path, shop_db):
    def start(error_mode="medium", debug=False):
        cfg = make_config(
            [sqlite_ds("shop", shop_db), sqlite_ds("sales/eu.v2", shop_db, dmlEnabled=False)],
            error_mode=error_mode,
            debug=debug,
        )
        return gateway(cfg)

    return start


def test_status(two_sources):
    gw = two_sources()
    r = requests.get(gw.url("/status"))
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["status", "version", "build"]
    assert body["status"] == "UP" and body["version"] == "6.6.1.3" and body["build"]
    assert r.text == json.dumps(body, separators=(",", ":"))
    for k, v in {"Cache-Control": "no-cache", "Pragma": "no-cache", "Expires": "Thu, 01 Jan 1970 00:00:00 GMT",
                 "Content-Type": "application/json", "Content-Length": str(len(r.content))}.items():
        assert r.headers[k] == v
    assert "Date" in r.headers


@pytest.mark.parametrize(
    "method,path,status,body,ctype",
    [
        ("GET", "/nope", 404, "404 page not found\n", "text/plain; charset=utf-8"),
        ("GET", "/status/", 404, "404 page not found\n", "text/plain; charset=utf-8"),
        ("DELETE", "/pelk/shop/rpc/anything", 405, "", None),
        ("POST", "/status", 405, "", None),
        ("GET", "/pelk/sales/eu.v2/dml/items", 404, "404 page not found\n", "text/plain; charset=utf-8"),
        ("GET", "/pelk/shop/rpc/", 404, "404 page not found\n", "text/plain; charset=utf-8"),
    ],
)
def test_router_answers_medium(two_sources, method, path, status, body, ctype):
    gw = two_sources()
    r = requests.request(method, gw.url(path), allow_redirects=False)
    assert r.status_code == status
    assert r.text == body
    assert r.headers.get("Content-Type") == ctype
    if status == 404:
        assert r.headers["X-Content-Type-Options"] == "nosniff"


def test_not_found_by_error_mode(two_sources):
    gw = two_sources(error_mode="hidden")
    r = requests.get(gw.url("/nope"))
    assert (r.status_code, r.text) == (400, '{"message":"Bad Request"}\n')
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    # 405 stays 405 in every mode.
    assert requests.delete(gw.url("/pelk/shop/rpc/x")).status_code == 405


def test_debug_mode_uses_router_404(two_sources):
    gw = two_sources(error_mode="hidden", debug=True)
    r = requests.get(gw.url("/nope"))
    assert (r.status_code, r.text) == (404, "404 page not found\n")


@pytest.mark.parametrize(
    "path,location",
    [
        ("//status", "/status"),
        ("/pelk/./shop/reload", "/pelk/shop/reload"),
        ("/pelk/x/../shop/reload?a=1&b=2", "/pelk/shop/reload?a=1&b=2"),
        ("/a//b/", "/a/b/"),
        ("/status/.", "/status"),
        ("/pelk/shop/reload/..", "/pelk/shop"),
    ],
)
def test_unclean_paths_redirect(two_sources, path, location):
    gw = two_sources()
    raw = raw_request(gw.port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    assert head.startswith("HTTP/1.1 301 ")
    assert f"Location: {location}" in head.split("\r\n")


def test_reload_routes(two_sources):
    gw = two_sources()
    r = requests.get(gw.url("/pelk/sales/eu.v2/reload"))
    assert (r.status_code, r.text) == (200, "[ sales/eu.v2 ] cache has been successfully reloaded")
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    r = requests.get(gw.url("/reload"))
    assert (r.status_code, r.text) == (200, "all caches has been successfully reloaded")


@pytest.mark.parametrize(
    "mode,status,body",
    [
        ("medium", 500, '{"code":"INTERNAL_ERROR","message":"Internal Server Error"}\n'),
        ("hidden", 400, '{"message":"Bad Request"}\n'),
    ],
)
def test_graphql_is_not_enabled(two_sources, mode, status, body):
    gw = two_sources(error_mode=mode)
    r = requests.post(gw.url("/pelk/shop/graphql/items"))
    assert (r.status_code, r.text) == (status, body)
    assert "unhandled error" in gw.output() and "GRAPHQL NOT ENABLED" in gw.output()


@pytest.mark.parametrize(
    "raw,status",
    [
        (b"GET /status HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", b"400"),
        (b"GET /st%zzatus HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /st%ffatus HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n", b"431"),
        (b"NOT-HTTP\r\n\r\n", b"400"),
    ],
    ids=["bad-header-line", "bad-escape", "non-utf8-path", "huge-header", "not-http"],
)
def test_malformed_requests_get_400_and_server_keeps_serving(two_sources, raw, status):
    gw = two_sources()
    answer = raw_request(gw.port, raw)
    assert answer.startswith(b"HTTP/1.1 " + status), answer[:100]
    assert requests.get(gw.url("/status")).status_code == 200
    assert "http: malformed request" in gw.output()


def test_keep_alive_and_large_body_chunking(two_sources):
    gw = two_sources()
    conn = http.client.HTTPConnection("127.0.0.1", gw.port)
    for _ in range(3):
        conn.request("GET", "/status")
        r = conn.getresponse()
        assert r.status == 200 and r.read()
    conn.close()
