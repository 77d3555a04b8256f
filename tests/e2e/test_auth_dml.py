"""DML permissions by role ("dmlTables") on SQLite and PostgreSQL: tables
matched under every spelling the database accepts, unlisted tables answered
as unknown, operations refused before any SQL runs, and the API description
listing only the permitted tables."""
import json
import sqlite3

import pytest
import requests

from conftest import make_config, sqlite_ds
from jwt_support import bearer, claims, mint
from pg_support import fresh_database, pg_ds, pg_env, psql
from test_openapi import check_valid

SECRET = "the secret of the DML permission tests, long enough"


@pytest.fixture(scope="module")
def tokens():
    roles = ["clerk", "auditor"]
    out = mint({"secrets": {"s": SECRET},
                "tokens": [{"key": "s", "alg": "HS256", "claims": claims(role=r)} for r in roles]
                + [{"key": "s", "alg": "HS256", "claims": {"sub": "no role"}}]})
    found = {r: bearer(t) for r, t in zip(roles, out["tokens"])}
    found["no role"] = bearer(out["tokens"][-1])
    found["anon"] = {}
    return found


def config(datasource):
    cfg = make_config([datasource], error_mode="medium")
    cfg["app"]["jwt"] = {"secret": SECRET, "required": False}
    cfg["app"]["openApi"] = True
    return cfg


def rows(r):
    return [json.loads(line) for line in r.text.splitlines()]


@pytest.fixture
def lite(gateway, shop_db):
    tables = {"items": {"clerk": ["select", "insert"], "anon": ["select"], "auditor": ["select"]}}
    return gateway(config(sqlite_ds("shop", shop_db, dmlTables=tables)))


@pytest.mark.parametrize("method,table,who,status,code", [
    ("GET", "items", "anon", 200, None),
    ("GET", "ITEMS", "clerk", 200, None),
    ("GET", "main.Items", "auditor", 200, None),
    ("POST", "Items", "clerk", 201, None),
    ("POST", "items", "anon", 403, "072"),
    ("POST", "items", "auditor", 403, "072"),
    ("GET", "items", "no role", 403, "072"),
    ("DELETE", "items", "clerk", 403, "072"),
    ("PATCH", "main.items", "clerk", 403, "072"),
    ("GET", "sqlite_master", "clerk", 404, "056"),
    ("GET", "nosuch", "clerk", 404, "056"),
])
def test_sqlite_permissions(lite, shop_db, tokens, method, table, who, status, code):
    snapshot = lambda: sqlite3.connect(shop_db).execute("select * from items order by id").fetchall()
    before = snapshot()
    kwargs = {"json": [{"id": 10, "name": "kiwi"}]} if method == "POST" else {}
    url = lite.url(f"/pelk/shop/dml/{table}?id=eq.1" if method in ("PATCH", "DELETE") else f"/pelk/shop/dml/{table}")
    if method == "PATCH":
        kwargs = {"json": {"name": "changed"}}
    r = requests.request(method, url, headers=tokens[who], **kwargs)
    assert r.status_code == status, r.text
    if code:
        assert r.json()["code"] == code
        assert snapshot() == before, "a refused request changes nothing"


def test_sqlite_description_lists_only_the_permitted_tables(lite, shop_db, tokens, tmp_path):
    con = sqlite3.connect(shop_db)
    con.execute("create table secrets(id integer primary key, value text)")
    con.commit()
    con.close()
    assert requests.get(lite.url("/reload"), headers=tokens["clerk"]).status_code == 200
    doc = requests.get(lite.url("/pelk/shop/openapi.json")).json()
    check_valid(doc, tmp_path)
    assert sorted(doc["paths"]) == ["/dml/items"]
    assert doc["security"] == [{"bearerAuth": []}, {}]
    assert doc["components"]["securitySchemes"]["bearerAuth"] == {
        "type": "http", "scheme": "bearer", "bearerFormat": "JWT"}
    get = doc["paths"]["/dml/items"]["get"]["responses"]
    assert get["401"] == {"$ref": "#/components/responses/Unauthorized"}
    assert get["403"] == {"$ref": "#/components/responses/Forbidden"}


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


def test_postgres_permissions(gateway, pg, tokens):
    env, db = pg
    tables = {"notes": {"clerk": ["select", "insert"]}, "api.items": {"auditor": ["select"]},
              "later": {"clerk": ["select"]}}
    gw = gateway(config(pg_ds(env, db, dmlTables=tables)))
    url = lambda table: gw.url(f"/pelk/pg/dml/{table}")
    r = requests.post(url("notes"), json={"note": "by a clerk"}, headers=tokens["clerk"])
    assert r.status_code == 201, r.text
    # The same table under other spellings the database accepts.
    for spelling in ["Notes", "api.notes", "API.NOTES"]:
        r = requests.get(url(spelling) + "?select=note", headers=tokens["clerk"])
        assert r.status_code == 200, (spelling, r.text)
        assert rows(r) == [{"note": "by a clerk"}]
    assert requests.get(url("items"), headers=tokens["auditor"]).status_code == 200
    assert requests.get(url("notes"), headers=tokens["auditor"]).status_code == 403
    assert requests.delete(url("notes") + "?id=gt.0", headers=tokens["clerk"]).status_code == 403
    assert psql(env, db, "select count(*) from api.notes") == "1"
    # A table the login can read but the list does not name is not there at all.
    r = requests.get(url("pg_catalog.pg_settings") + "?name=eq.data_directory", headers=tokens["clerk"])
    assert (r.status_code, r.json()["code"]) == (404, "056")
    assert "data_directory" not in r.text
    assert requests.get(url("guarded"), headers=tokens["clerk"]).status_code == 404
    # A listed table created after the start gets its permissions when first used.
    assert requests.get(url("later"), headers=tokens["clerk"]).status_code == 404
    psql(env, db, "create table api.later(id integer primary key); insert into api.later values (7)")
    r = requests.get(url("Later"), headers=tokens["clerk"])
    assert (r.status_code, rows(r)) == (200, [{"id": 7}])
    assert requests.get(url("later"), headers=tokens["auditor"]).status_code == 403


def test_without_dml_tables_every_table_stays_reachable(gateway, pg, tokens):
    env, db = pg
    gw = gateway(config(pg_ds(env, db)))
    r = requests.get(gw.url("/pelk/pg/dml/items"))
    assert r.status_code == 200, r.text


def test_mcp_takes_tokens_and_the_same_permissions(gateway, shop_db):
    """The MCP endpoint is a route like any other: a token is required where the
    datasource requires one, the 401 names the protected-resource metadata, and
    a tool call reaches a table only as far as the caller's role may."""
    tables = {"items": {"clerk": ["select", "insert"], "auditor": ["select"]}}
    cfg = config(sqlite_ds("shop", shop_db, dmlTables=tables, jwtRequired=True))
    issuer = "https://issuer.example"
    cfg["app"]["jwt"]["issuer"] = issuer
    minted = mint({"secrets": {"s": SECRET},
                   "tokens": [{"key": "s", "alg": "HS256", "claims": claims(role=r, iss=issuer)}
                              for r in ("clerk", "auditor")]})["tokens"]
    tokens = {"clerk": bearer(minted[0]), "auditor": bearer(minted[1])}
    cfg["app"]["mcp"] = {"allowWrites": True}
    gw = gateway(cfg)
    url = gw.url("/pelk/shop/mcp")
    init = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}

    r = requests.post(url, json=init)
    assert r.status_code == 401 and r.json()["code"] == "070"
    host = url.split("/")[2]
    metadata = f"http://{host}/.well-known/oauth-protected-resource/pelk/shop/mcp"
    assert r.headers["WWW-Authenticate"] == f'Bearer resource_metadata="{metadata}"'
    r = requests.post(url, json=init, headers={"Authorization": "Bearer not.a.token"})
    assert r.status_code == 401
    assert r.headers["WWW-Authenticate"].startswith(f'Bearer resource_metadata="{metadata}", error="invalid_token"')
    # The document needs no token; a forged Host never reaches the challenge.
    doc = requests.get(metadata)
    assert doc.status_code == 200, doc.text
    assert doc.json() == {"resource": f"http://{host}/pelk/shop/mcp", "authorization_servers": ["https://issuer.example"],
                          "bearer_methods_supported": ["header"], "resource_name": "pelk shop"}
    r = requests.post(url, json=init, headers={"Host": 'evil"x'})
    assert r.status_code in (400, 401) and "evil" not in r.headers.get("WWW-Authenticate", "")

    def call(who, name, arguments):
        r = requests.post(url, json={"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                     "params": {"name": name, "arguments": arguments}},
                          headers={**tokens[who], "Mcp-Protocol-Version": "2025-06-18"})
        assert r.status_code == 200, r.text
        return r.json()["result"]

    before = sqlite3.connect(shop_db).execute("select count(*) from items").fetchone()[0]
    refused = call("auditor", "insert_rows", {"table": "items", "rows": [{"id": 20, "name": "fig"}]})
    assert refused["isError"] and '"072"' in refused["content"][0]["text"]
    assert sqlite3.connect(shop_db).execute("select count(*) from items").fetchone()[0] == before
    done = call("clerk", "insert_rows", {"table": "items", "rows": [{"id": 20, "name": "fig"}]})
    assert not done.get("isError"), done
    assert sqlite3.connect(shop_db).execute("select name from items where id = 20").fetchone() == ("fig",)
    unknown = call("clerk", "read_rows", {"table": "sqlite_master"})
    assert unknown["isError"]
