"""The MCP endpoint driven by the official MCP client SDK (tests/e2e/mcp_client)
over its Streamable HTTP transport, against PostgreSQL and the SQLite demo,
plus the HTTP-level answers a client gets before any protocol is spoken."""
import concurrent.futures
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time

import pytest
import requests
from jsonschema import Draft202012Validator

from conftest import ROOT, make_config
from pg_support import fresh_database, pg_ds, pg_env, psql

CLIENT = os.path.join(os.environ.get("PELK_CACHE_DIR") or os.path.expanduser("~/.cache/pelk"), "mcp-client")
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mcp_client", "driver.mjs")
REVISIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]
JSON = {"Content-Type": "application/json"}


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    """The driver script beside the installed SDK, so that node resolves it."""
    assert os.path.isdir(os.path.join(CLIENT, "node_modules", "@modelcontextprotocol", "sdk")), \
        f"no MCP client SDK at {CLIENT}: scripts/setup installs it"
    d = tmp_path_factory.mktemp("mcp-driver")
    shutil.copy(DRIVER, d / "driver.mjs")
    os.symlink(os.path.join(CLIENT, "node_modules"), d / "node_modules")
    return str(d / "driver.mjs")


def drive(driver, gw, ds, steps, revision=None, headers=None):
    args = ["node", driver, gw.url(f"/pelk/{ds}/mcp"), json.dumps(steps)] + ([revision] if revision else [])
    out = subprocess.run(args, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "MCP_HEADERS": json.dumps(headers or {})})
    assert out.returncode == 0, out.stderr
    res = json.loads(out.stdout.strip().splitlines()[-1])
    assert "error" not in res, res
    return res


def ok(step):
    assert "ok" in step, step
    return step["ok"]


def text(result):
    assert [c["type"] for c in result["content"]] == ["text"], result
    return result["content"][0]["text"]


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    db = fresh_database(env)
    psql(env, db, "comment on function api.add(integer, integer) is 'Adds two numbers'")
    return env, db


def pg_gateway(gateway, pg, debug=False, **mcp):
    env, db = pg
    cfg = make_config([pg_ds(env, db)], debug=debug)
    cfg["app"]["mcp"] = mcp or True
    cfg["app"]["openApi"] = True
    return gateway(cfg)


@pytest.mark.parametrize("revision", REVISIONS)
def test_tools_list_matches_the_catalogue(gateway, pg, driver, revision):
    gw = pg_gateway(gateway, pg)
    res = drive(driver, gw, "pg", [{"op": "list"}, {"op": "ping"}], revision)
    assert res["server"]["protocolVersion"] == revision
    assert res["server"]["version"]["name"] == "pelk"
    assert res["server"]["capabilities"]["tools"] == {"listChanged": False}
    assert res["server"]["sessionId"]
    tools = {t["name"]: t for t in ok(res["steps"][0])}
    doc = requests.get(gw.url("/pelk/pg/openapi.json")).json()

    routines = {p.split("/")[-1] for p in doc["paths"] if p.startswith("/rpc/")}
    assert set(tools) == routines | {"list_tables", "read_rows"}
    for name, tool in tools.items():
        Draft202012Validator.check_schema(tool["inputSchema"])
        assert tool["inputSchema"]["type"] == "object"
        if name in routines:
            body = doc["paths"][f"/rpc/{name}"]["post"]["requestBody"]["content"]["application/json"]["schema"]
            assert tool["inputSchema"] == {"type": "object", **body}, name
            assert tool["description"] == doc["paths"][f"/rpc/{name}"]["post"]["description"]
    add = tools["add"]
    assert add["inputSchema"]["required"] == ["a", "b"]
    assert add["inputSchema"]["properties"]["a"] == {"type": "integer", "format": "int32"}
    assert add["description"] == "Calls the routine add(a integer, b integer) returns int4.\n\nAdds two numbers"
    assert "required" not in tools["hello"]["inputSchema"]
    # What each revision knows of a tool.
    read = tools["read_rows"]
    assert ("annotations" in read) == (revision >= "2025-03-26")
    assert ("outputSchema" in read) == (revision >= "2025-06-18")
    assert ("title" in read) == (revision >= "2025-06-18")


def test_routine_calls(gateway, pg, driver):
    gw = pg_gateway(gateway, pg, debug=True)
    steps = [
        {"op": "call", "name": "hello", "arguments": {}},
        {"op": "call", "name": "hello", "arguments": {"name": "agent"}},
        {"op": "call", "name": "add", "arguments": {"a": 2, "b": 40}},
        {"op": "call", "name": "single_text", "arguments": {"body": "x<y"}},
        {"op": "call", "name": "exact_numeric", "arguments": {}},
        {"op": "call", "name": "user_error", "arguments": {}},
        {"op": "call", "name": "add", "arguments": {"a": 1}},
        {"op": "call", "name": "request_info", "arguments": {}},
        {"op": "call", "name": "no_such_tool", "arguments": {}},
        {"op": "call", "name": "html_page", "arguments": {}},
    ]
    res = drive(driver, gw, "pg", steps, headers={"Authorization": "Bearer agent-token"})
    hello, named, add, single, exact, user_error, missing, info, unknown, html = res["steps"]
    assert text(ok(hello)) == '{"hello":"world"}' and ok(hello)["structuredContent"] == {"hello": "world"}
    assert ok(named)["structuredContent"] == {"hello": "agent"}
    assert text(ok(add)) == "42" and "structuredContent" not in ok(add) and not ok(add).get("isError")
    assert text(ok(single)) == '"got:x\\u003cy"'
    assert text(ok(exact)) == "12345678901234567890.123456789"
    # A routine's own error is a tool result carrying its code, as the RPC endpoint answers it.
    err = ok(user_error)
    assert err["isError"] is True
    assert json.loads(text(err)) == {"code": "PELK1", "message": "custom failure", "hint": "custom hint",
                                     "details": "custom detail"}
    assert ok(missing)["isError"] is True and json.loads(text(ok(missing)))["code"] == "PELK003"
    # The MCP request's headers reach the session as for any call.
    seen = ok(info)["structuredContent"]
    assert seen["method"] == "POST" and seen["path"] == "/pelk/pg/rpc/request_info"
    assert seen["headers"]["Authorization"] == "Bearer agent-token"
    assert "Mcp-Session-Id" in seen["headers"]
    assert "MCP error -32602" in unknown["error"] and "no_such_tool" in unknown["error"]
    # The routine chose text/html and status 201: the page as text, no error.
    assert text(ok(html)) == '"\\u003cp\\u003ehi\\u003c/p\\u003e"' and not ok(html).get("isError")


def test_read_rows_and_writes(gateway, pg, driver):
    env, db = pg
    gw = pg_gateway(gateway, pg, maxRows=2)
    steps = [
        {"op": "call", "name": "read_rows", "arguments": {
            "table": "items", "select": "id,name", "filters": {"id": "in.(1,2,3)", "name": ["neq.two"]},
            "order": "id.desc", "limit": 5}},
        {"op": "call", "name": "read_rows", "arguments": {"table": "items", "select": "id", "order": "id"}},
        {"op": "call", "name": "read_rows", "arguments": {"table": "items", "filters": {"limit": "50"}}},
        {"op": "call", "name": "list_tables", "arguments": {}},
        {"op": "call", "name": "insert_rows", "arguments": {"table": "notes", "rows": [{"note": "x"}]}},
    ]
    capped, default, sneaky, tables, insert = drive(driver, gw, "pg", steps)["steps"]
    assert ok(capped)["structuredContent"] == {"rows": [{"id": 3, "name": "three"}, {"id": 1, "name": "one"}]}
    assert json.loads(text(ok(capped))) == ok(capped)["structuredContent"]
    assert ok(default)["structuredContent"] == {"rows": [{"id": 1}, {"id": 2}]}
    assert ok(sneaky)["isError"] is True and "not a filter key" in text(ok(sneaky))
    items = next(t for t in ok(tables)["structuredContent"]["tables"] if t["name"] == "items")
    assert [(c["name"], c["type"], c["nullable"]) for c in items["columns"]][:2] == [
        ("id", "int4", False), ("name", "text", False)]
    # Writes are not offered unless allowed.
    assert "insert_rows" in insert["error"]
    assert psql(env, db, "select count(*) from api.notes where note = 'x'") == "0"

    gw.stop()
    gw = pg_gateway(gateway, pg, allowWrites=True)
    steps = [
        {"op": "call", "name": "insert_rows", "arguments": {"table": "notes", "rows": [{"note": "m1"}, {"note": "m2"}]}},
        {"op": "call", "name": "update_rows", "arguments": {"table": "notes", "filters": {"note": "eq.m1"},
                                                            "set": {"note": "m3"}}},
        {"op": "call", "name": "delete_rows", "arguments": {"table": "notes", "filters": {"note": "in.(\"m2\",\"m3\")"}}},
        {"op": "call", "name": "delete_rows", "arguments": {"table": "notes", "filters": {"note": ""}}},
        {"op": "call", "name": "insert_rows", "arguments": {"table": "guarded", "rows": [{"id": 9}]}},
        {"op": "call", "name": "delete_rows", "arguments": {"table": "notes", "where": {"id": "eq.1"}}},
    ]
    insert, update, delete, empty_filter, guarded, typo = drive(driver, gw, "pg", steps)["steps"]
    assert ok(insert)["structuredContent"] == {"affected_rows": 2}
    assert ok(update)["structuredContent"] == {"affected_rows": 1}
    assert ok(delete)["structuredContent"] == {"affected_rows": 2}
    # The DML endpoint's refusals hold: a filter without a condition, a validation function.
    assert ok(empty_filter)["isError"] is True and json.loads(text(ok(empty_filter)))["code"] == "054"
    assert ok(guarded)["isError"] is True and json.loads(text(ok(guarded)))["code"] == "016"
    assert ok(typo)["isError"] is True and "unknown argument" in text(ok(typo))
    assert psql(env, db, "select count(*) from api.guarded where id = 9") == "0"
    assert psql(env, db, "select count(*) from api.notes where note like 'm%'") == "0"


def test_reload_changes_the_tool_list(gateway, pg, driver):
    env, db = pg
    gw = pg_gateway(gateway, pg)
    psql(env, db, "drop function if exists api.added_later(integer)")
    try:
        before = drive(driver, gw, "pg", [{"op": "list"}])
        assert "added_later" not in {t["name"] for t in ok(before["steps"][0])}
        psql(env, db, "create function api.added_later(n integer) returns integer language sql as $$ select n $$")
        assert requests.get(gw.url("/pelk/pg/reload")).status_code == 200
        after = drive(driver, gw, "pg", [{"op": "list"}, {"op": "call", "name": "added_later", "arguments": {"n": 5}}])
        assert "added_later" in {t["name"] for t in ok(after["steps"][0])}
        assert text(ok(after["steps"][1])) == "5"
    finally:
        psql(env, db, "drop function if exists api.added_later(integer)")


def sleeping(env, db):
    return psql(env, db, "select pid from pg_stat_activity where datname = current_database() "
                         "and wait_event = 'PgSleep'")


def wait_until(check, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


def test_abandoned_call_stops_in_the_database(gateway, pg, driver):
    env, db = pg
    gw = pg_gateway(gateway, pg)
    # The client cancels (notifications/cancelled) and goes on in its session.
    t0 = time.monotonic()
    res = drive(driver, gw, "pg", [{"op": "abandon", "name": "nap", "arguments": {"s": 30}, "afterMs": 1500},
                                   {"op": "call", "name": "add", "arguments": {"a": 1, "b": 1}}])
    assert "error" in res["steps"][0], res
    assert text(ok(res["steps"][1])) == "2"
    assert time.monotonic() - t0 < 15
    assert wait_until(lambda: sleeping(env, db) == ""), "the cancelled call still sleeps in the database"

    # The client process dies mid-call: its connection closes.
    p = subprocess.Popen(["node", driver, gw.url("/pelk/pg/mcp"),
                          json.dumps([{"op": "hang", "name": "nap", "arguments": {"s": 30}}])],
                         stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "calling"
        assert wait_until(lambda: sleeping(env, db) != ""), "the call never reached the database"
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    assert wait_until(lambda: sleeping(env, db) == ""), "the abandoned call still sleeps in the database"


def test_sqlite_demo(gateway, tmp_path, driver):
    demo = os.path.join(ROOT, "examples", "demo")
    with open(os.path.join(demo, "config.json")) as f:
        cfg = json.load(f)
    assert cfg["app"]["mcp"] == {"allowWrites": False, "maxRows": 1000}
    path = str(tmp_path / "demo.db")
    con = sqlite3.connect(path)
    with open(os.path.join(demo, "demo.sql")) as f:
        con.executescript(f.read())
    con.close()
    cfg["app"]["port"] = make_config([])["app"]["port"]
    cfg["datasources"][0]["host"] = path
    gw = gateway(cfg)
    steps = [
        {"op": "list"},
        {"op": "call", "name": "list_tables", "arguments": {}},
        {"op": "call", "name": "read_rows", "arguments": {"table": "orders", "select": "id,status,total",
                                                          "filters": {"status": "eq.shipped", "total": "gt.100"},
                                                          "order": "total.desc", "limit": 3}},
        {"op": "call", "name": "delete_rows", "arguments": {"table": "orders"}},
    ]
    tools, tables, rows, delete = drive(driver, gw, "demo", steps)["steps"]
    assert [t["name"] for t in ok(tools)] == ["list_tables", "read_rows"]
    read = ok(tools)[1]["inputSchema"]
    Draft202012Validator.check_schema(read)
    assert read["properties"]["table"]["enum"] == ["customers", "orders", "products"]
    assert read["properties"]["limit"]["maximum"] == 1000
    names = [t["name"] for t in ok(tables)["structuredContent"]["tables"]]
    assert names == ["customers", "orders", "products"]
    got = ok(rows)["structuredContent"]["rows"]
    con = sqlite3.connect(path)
    want = con.execute("select id, status, total from orders where status = 'shipped' and total > 100 "
                       "order by total desc limit 3").fetchall()
    assert [(r["id"], r["status"], r["total"]) for r in got] == want
    assert "delete_rows" in delete["error"]
    assert con.execute("select count(*) from orders").fetchone()[0] > 0


def post(gw, body, headers=None, ds="pg", timeout=10):
    return requests.post(gw.url(f"/pelk/{ds}/mcp"), data=body if isinstance(body, str) else json.dumps(body),
                         headers={**JSON, **(headers or {})}, timeout=timeout)


INIT = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}


def test_http_answers(gateway, pg):
    env, db = pg
    cfg = make_config([pg_ds(env, db)])
    cfg["app"]["mcp"] = {}
    cfg["app"]["cors"] = {"allowOrigins": ["https://agent.example"]}
    gw = gateway(cfg)
    r = post(gw, INIT)
    assert r.status_code == 200 and r.json()["result"]["protocolVersion"] == "2025-06-18"
    session = r.headers["Mcp-Session-Id"]
    assert len(session) == 32

    cases = [
        # (body, headers, status, error code or JSON-RPC code)
        (INIT, {"Origin": "https://evil.example"}, 403, "075"),
        (INIT, {"Origin": "null"}, 403, "075"),
        ({"jsonrpc": "2.0", "id": 2, "method": "ping"}, {"Mcp-Session-Id": "0" * 32}, 404, "076"),
        ({"jsonrpc": "2.0", "id": 2, "method": "ping"}, {"Mcp-Protocol-Version": "1999-01-01"}, 400, "077"),
        ({"jsonrpc": "2.0", "id": 2, "method": "ping"}, {"Content-Type": "text/plain"}, 415, "053"),
        ("{not json", {}, 400, -32700),
        ([{"jsonrpc": "2.0", "id": 2, "method": "ping"}], {"Mcp-Session-Id": session}, 400, -32600),
        ({"jsonrpc": "1.0", "id": 2, "method": "ping"}, {}, 200, -32600),
        ({"jsonrpc": "2.0", "id": 2, "method": "resources/list"}, {}, 200, -32601),
        ({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "add", "arguments": [1]}}, {}, 200,
         -32602),
    ]
    for body, headers, status, code in cases:
        r = post(gw, body, headers)
        assert r.status_code == status, (body, headers, r.text)
        got = r.json()["code"] if isinstance(code, str) else r.json()["error"]["code"]
        assert got == code, (body, headers, r.text)

    # An allowed page's origin is served, with the CORS headers.
    r = post(gw, {"jsonrpc": "2.0", "id": 3, "method": "ping"}, {"Origin": "https://agent.example"})
    assert r.status_code == 200 and r.headers["Access-Control-Allow-Origin"] == "https://agent.example"
    # A 2025-03-26 batch: answers for the requests only, in order.
    r = post(gw, [{"jsonrpc": "2.0", "id": "a", "method": "ping"}, {"jsonrpc": "2.0", "method": "notifications/x"},
                  {"jsonrpc": "2.0", "id": 7, "method": "nope"}], {"Mcp-Protocol-Version": "2025-03-26"})
    assert r.status_code == 200
    assert [(a["id"], "error" in a) for a in r.json()] == [("a", False), (7, True)]
    # Notifications alone: 202 without a body.
    r = post(gw, {"jsonrpc": "2.0", "method": "notifications/initialized"}, {"Mcp-Session-Id": session})
    assert (r.status_code, r.text) == (202, "")
    assert requests.get(gw.url("/pelk/pg/mcp")).status_code == 405
    # Ending the session.
    assert requests.delete(gw.url("/pelk/pg/mcp"), headers={"Mcp-Session-Id": session}).status_code == 204
    assert post(gw, {"jsonrpc": "2.0", "id": 4, "method": "ping"}, {"Mcp-Session-Id": session}).status_code == 404


def test_off_by_default(gateway, pg):
    env, db = pg
    gw = gateway(make_config([pg_ds(env, db)]))
    assert post(gw, INIT).status_code == 404


def test_cancel_notification_stops_the_call(gateway, pg):
    env, db = pg
    cfg = make_config([pg_ds(env, db)])
    cfg["app"]["mcp"] = True
    gw = gateway(cfg)
    session = post(gw, INIT).headers["Mcp-Session-Id"]
    call = {"jsonrpc": "2.0", "id": "nap-1", "method": "tools/call", "params": {"name": "nap", "arguments": {"s": 30}}}
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        t0 = time.monotonic()
        answer = pool.submit(post, gw, call, {"Mcp-Session-Id": session}, "pg", 60)
        assert wait_until(lambda: sleeping(env, db) != ""), "the call never reached the database"
        # Another session's cancel of the same id touches nothing.
        other = post(gw, INIT).headers["Mcp-Session-Id"]
        cancel = {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "nap-1"}}
        assert post(gw, cancel, {"Mcp-Session-Id": other}).status_code == 202
        time.sleep(0.5)
        assert sleeping(env, db) != ""
        assert post(gw, cancel, {"Mcp-Session-Id": session}).status_code == 202
        r = answer.result()
    assert time.monotonic() - t0 < 10
    assert r.status_code == 200 and r.json()["result"]["isError"] is True
    assert wait_until(lambda: sleeping(env, db) == "")
