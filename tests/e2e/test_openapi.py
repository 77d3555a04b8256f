"""The OpenAPI descriptions over HTTP: checked by a real OpenAPI 3.1 validator,
then used the way a client would: every documented routine called with its
required parameters only, every table's rows read against its documented row."""
import json
import os
import sqlite3
import subprocess
import time

import pytest
import requests
from jsonschema import Draft202012Validator

from conftest import ROOT, make_config
from fb_support import fb, fb_ds  # noqa: F401 (fixture)
from pg_support import pg_ds, pg_env, psql
from ydb_support import FakeYdb, ydb_ds

SCHEMA_SQL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pg_openapi.sql")
VALIDATOR = os.environ.get("PELK_OPENAPI_VALIDATOR") or os.path.join(
    os.environ.get("PELK_CACHE_DIR") or os.path.expanduser("~/.cache/pelk"),
    "openapi-validator", "node_modules", ".bin", "validate-api")


def check_valid(doc, tmp_path):
    assert os.access(VALIDATOR, os.X_OK), f"no OpenAPI validator at {VALIDATOR}: scripts/setup test installs it"
    path = tmp_path / "openapi.json"
    path.write_text(json.dumps(doc))
    out = subprocess.run([VALIDATOR, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def fetch_doc(gw, ds):
    r = requests.get(gw.url(f"/pelk/{ds}/openapi.json"))
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    return r.json()


def example(schema):
    """A value of the documented type."""
    for key in ("oneOf", "anyOf"):
        if key in schema:
            return example(schema[key][0])
    t = schema.get("type")
    if isinstance(t, list):
        t = next(x for x in t if x != "null")
    fmt = schema.get("format")
    if t == "integer":
        return 2
    if t == "number":
        return 1.5
    if t == "boolean":
        return True
    if t == "array":
        return [example(schema["items"]), example(schema["items"])]
    if t == "null":
        return None
    if t == "string":
        if schema.get("contentMediaType") == "application/json":
            return '{"k": 1}'
        return {"date-time": "2024-01-02T03:04:05Z", "date": "2024-01-02", "binary": "\x01\x02",
                "uuid": "6f1c0d2e-8b7a-4c3d-9e2f-1a2b3c4d5e6f"}.get(fmt, "abc")
    return {"k": [1, "two"]}


def as_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, list):
        return [as_text(v) for v in value]
    return str(value)


def text_value(text_schema, json_schema):
    """A value of a URL query or form field: a list for a repeated key, the
    PostgreSQL text of an array where one field carries a whole array."""
    if json_schema.get("type") == "array" and text_schema.get("type") == "string":
        return "{" + ",".join(as_text(example(json_schema))) + "}"
    return as_text(example(text_schema))


def alternatives(schema):
    return schema.get("oneOf", [schema])


def query_alternatives(get, json_body):
    """The required query keys of each way to call: one set per overload."""
    params = get.get("parameters", [])
    if len(params) == 1 and params[0]["schema"].get("oneOf"):  # overloads: one object in form style
        return [{k: text_value(alt["properties"][k], in_json["properties"][k]) for k in alt.get("required", [])}
                for alt, in_json in zip(params[0]["schema"]["oneOf"], alternatives(json_body))]
    in_json = alternatives(json_body)[0]["properties"]
    return [{p["name"]: text_value(p["schema"], in_json[p["name"]]) for p in params if p.get("required")}]


def check_answer(r, operation, what):
    """200 with a body of the documented kind."""
    assert r.status_code == 200, f"{what}: {r.status_code} {r.text}"
    documented = operation["responses"]["200"].get("content", {})
    if not documented:
        assert r.content == b"", what
        return
    media = r.headers.get("Content-Type", "").split(";")[0]
    if media == "application/json":
        assert "application/json" in documented, what
        Draft202012Validator(documented["application/json"]["schema"]).validate(r.json())
    else:
        assert media in documented, f"{what}: {media} is not documented"


def call_routines(gw, ds, doc):
    """Calls every documented RPC operation; returns the calls made."""
    calls = []
    for path, item in doc["paths"].items():
        if not path.startswith("/rpc/"):
            continue
        url = gw.url(f"/pelk/{ds}{path}")
        get, post = item["get"], item["post"]
        content = post["requestBody"]["content"]
        in_json = alternatives(content["application/json"]["schema"])[0]["properties"]
        for params in query_alternatives(get, content["application/json"]["schema"]):
            check_answer(requests.get(url, params=params), get, f"GET {path} {params}")
            calls.append(("GET", path))

        for alt in alternatives(content["application/json"]["schema"]):
            body = {k: example(alt["properties"][k]) for k in alt.get("required", [])}
            check_answer(requests.post(url, json=body), post, f"POST json {path} {body}")
            calls.append(("json", path))
        form = alternatives(content["application/x-www-form-urlencoded"]["schema"])[0]
        data = {k: text_value(form["properties"][k], in_json[k]) for k in form.get("required", [])}
        # The header is set by hand: a client leaves it out of a form without fields.
        check_answer(requests.post(url, data=data, headers={"Content-Type": "application/x-www-form-urlencoded"}),
                     post, f"POST form {path} {data}")
        multi = alternatives(content["multipart/form-data"]["schema"])[0]
        fields = {k: (None, text_value(multi["properties"][k], in_json[k])) for k in multi.get("required", [])}
        files = []
        if "file" in multi["properties"]:
            files = [("file", ("a.txt", b"hello", "text/plain")), ("file", ("b.bin", b"\x00\x01", "application/x"))]
        parts = list(fields.items()) + files
        if parts:  # a multipart body needs one part at least
            r = requests.post(url, files=parts)
            check_answer(r, post, f"POST multipart {path}")
            calls.append(("multipart", path))
        if files:
            assert sorted(f["size"] for f in r.json()) == [2, 5]
        if "text/plain" in content:
            check_answer(requests.post(url, data="some text", headers={"Content-Type": "text/plain"}), post,
                         f"POST text {path}")
            calls.append(("text", path))
        if "application/octet-stream" in content:
            check_answer(requests.post(url, data=b"\x00\x01\x02",
                                       headers={"Content-Type": "application/octet-stream"}), post,
                         f"POST bytes {path}")
            calls.append(("bytes", path))
    return calls


def check_rows(gw, ds, doc, table, min_rows):
    op = doc["paths"][f"/dml/{table}"]["get"]
    row_schema = op["responses"]["200"]["content"]["application/x-ndjson"]["schema"]
    r = requests.get(gw.url(f"/pelk/{ds}/dml/{table}"), params={"limit": "200"})
    assert r.status_code == 200, r.text
    rows = [json.loads(line) for line in r.text.splitlines()]
    assert len(rows) >= min_rows
    validator = Draft202012Validator(row_schema)
    for row in rows:
        assert set(row) == set(row_schema["properties"])
        validator.validate(row)
    return row_schema


@pytest.fixture(scope="module")
def docs_db():
    env = pg_env()
    psql(env, env["PELK_PG_DB"], "select 1")
    name = "oa_" + str(os.getpid()) + "_" + str(int(time.time()))
    psql(env, env["PELK_PG_DB"], f"create database {name}")
    psql(env, name, file=SCHEMA_SQL)
    return env, name


def docs_config(env, db, open_api=True, **extra):
    ds = pg_ds(env, db, name="docs", parsingSchema="docs", runtimeOptions={"search_path": "docs"},
               dmlValidation={}, **extra)
    cfg = make_config([ds])
    cfg["app"]["openApi"] = open_api
    return cfg


def test_postgresql_document_is_valid_and_every_call_it_documents_answers(gateway, docs_db, tmp_path):
    env, db = docs_db
    gw = gateway(docs_config(env, db))
    doc = fetch_doc(gw, "docs")
    check_valid(doc, tmp_path)
    assert doc["info"]["version"] == "6.6.1.3"
    assert doc["servers"] == [{"url": "/pelk/docs"}]

    paths = doc["paths"]
    area = paths["/rpc/area"]["post"]["requestBody"]["content"]["application/json"]["schema"]
    assert [sorted(a["properties"]) for a in area["oneOf"]] == [["r"], ["h", "w"]]
    assert [a.get("required") for a in area["oneOf"]] == [["r"], ["w"]]
    greet = paths["/rpc/greet"]
    assert "Greets someone" in greet["get"]["description"]
    assert [(p["name"], p.get("required", False)) for p in greet["get"]["parameters"]] == [
        ("name", True), ("greeting", False)]
    assert paths["/rpc/thumbnail"]["get"]["responses"]["200"]["content"] == {
        "application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}
    upload = paths["/rpc/store_files"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]
    assert upload["properties"]["file"]["items"]["format"] == "binary"
    assert "file" not in paths["/rpc/greet"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"][
        "properties"]
    assert "text/plain" in paths["/rpc/shout"]["post"]["requestBody"]["content"]
    assert "application/octet-stream" in paths["/rpc/blob_len"]["post"]["requestBody"]["content"]
    assert paths["/rpc/log_event"]["post"]["responses"]["200"]["content"]["application/json"]["schema"] == {
        "type": "null"}
    total = paths["/rpc/total"]["get"]["parameters"][0]
    assert total["schema"] == {"type": "array", "items": {"type": "integer", "format": "int32"}}
    for status in ("400", "404", "500"):
        assert greet["post"]["responses"][status] == {"$ref": f"#/components/responses/" + {
            "400": "BadRequest", "404": "NotFound", "500": "InternalError"}[status]}

    calls = call_routines(gw, "docs", doc)
    assert ("json", "/rpc/area") in calls and ("text", "/rpc/shout") in calls and ("bytes", "/rpc/blob_len") in calls

    events = check_rows(gw, "docs", doc, "events", 2)
    props = events["properties"]
    assert props["kind"] == {"type": "string", "description": "What kind of thing"}
    assert props["id"] == {"type": "integer", "format": "int32"}
    assert props["big"]["type"] == ["integer", "null"] and props["big"]["format"] == "int64"
    assert props["data"]["format"] == "byte"
    assert props["tags"] == {"type": ["array", "null"], "items": {"type": "string"}}
    assert props["payload"] == {}
    check_rows(gw, "docs", doc, "recent_events", 2)
    assert set(paths["/dml/recent_events"]) == {"get"}
    assert set(paths["/dml/events"]) == {"get", "post", "patch", "put", "delete"}
    select_params = [p["name"] for p in paths["/dml/events"]["get"]["parameters"]]
    assert select_params[:4] == ["select", "order", "limit", "offset"] and "kind" in select_params
    prefer = next(p for p in paths["/dml/events"]["post"]["parameters"] if p["name"] == "Prefer")
    assert "return=keys" in prefer["schema"]["enum"]


def test_document_follows_catalogue_reloads(gateway, docs_db):
    env, db = docs_db
    gw = gateway(docs_config(env, db))
    assert "/rpc/added_later" not in fetch_doc(gw, "docs")["paths"]
    psql(env, db, "create function docs.added_later(x integer) returns integer language sql as $$ select x $$")
    try:
        # Requests never rebuild it: only a catalogue load does.
        assert "/rpc/added_later" not in fetch_doc(gw, "docs")["paths"]
        assert requests.get(gw.url("/pelk/docs/reload")).status_code == 200
        assert "/rpc/added_later" in fetch_doc(gw, "docs")["paths"]

        psql(env, db, "create function docs.notified() returns integer language sql as $$ select 1 $$")
        psql(env, db, "notify pelk, 'reload'")
        deadline = time.time() + 10
        while "/rpc/notified" not in fetch_doc(gw, "docs")["paths"]:
            assert time.time() < deadline, "a NOTIFY reload did not rebuild the document"
            time.sleep(0.1)
    finally:
        psql(env, db, "drop function if exists docs.added_later(integer); drop function if exists docs.notified()")


def test_sqlite_demo_document(gateway, tmp_path):
    demo = os.path.join(ROOT, "examples", "demo")
    with open(os.path.join(demo, "config.json")) as f:
        cfg = json.load(f)
    assert cfg["app"]["openApi"] is True
    path = str(tmp_path / "demo.db")
    con = sqlite3.connect(path)
    with open(os.path.join(demo, "demo.sql")) as f:
        con.executescript(f.read())
    con.close()
    base = make_config([])
    cfg["app"]["port"] = base["app"]["port"]
    cfg["datasources"][0]["host"] = path
    gw = gateway(cfg)
    doc = fetch_doc(gw, "demo")
    check_valid(doc, tmp_path)
    assert sorted(doc["paths"]) == ["/dml/customers", "/dml/orders", "/dml/products"]
    orders = check_rows(gw, "demo", doc, "orders", 200)
    assert orders["properties"]["ordered_at"] == {"type": "string", "format": "date-time"}
    assert orders["properties"]["shipped_at"] == {"type": ["string", "null"], "format": "date-time"}
    assert orders["properties"]["total"] == {"type": "number"}
    check_rows(gw, "demo", doc, "customers", 10)
    check_rows(gw, "demo", doc, "products", 8)
    # SQLite changes rows but does not return them.
    prefer = next(p for p in doc["paths"]["/dml/orders"]["delete"]["parameters"] if p["name"] == "Prefer")
    assert prefer["schema"]["enum"] == ["return=minimal", "return=representation"]

    # A table created afterwards appears after a reload.
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE later (id INTEGER PRIMARY KEY, label TEXT)")
    con.commit()
    con.close()
    assert "/dml/later" not in fetch_doc(gw, "demo")["paths"]
    assert requests.get(gw.url("/reload")).status_code == 200
    later = fetch_doc(gw, "demo")["paths"]["/dml/later"]["get"]["responses"]["200"]["content"]
    assert later["application/x-ndjson"]["schema"]["properties"] == {
        "id": {"type": "integer", "format": "int64"}, "label": {"type": ["string", "null"]}}


def test_firebird_document(gateway, fb, tmp_path):  # noqa: F811 (fixture)
    env, db = fb
    cfg = make_config([fb_ds(env, db)])
    cfg["app"]["openApi"] = True
    gw = gateway(cfg)
    doc = fetch_doc(gw, "fb")
    check_valid(doc, tmp_path)
    paths = doc["paths"]
    # A procedure with an output parameter is refused by the adapter, so it is not offered.
    assert "/rpc/PLUS" in paths and "/rpc/NOTE" in paths and "/rpc/WITH_OUT" not in paths
    plus = paths["/rpc/PLUS"]
    assert [(p["name"], p["schema"], p.get("required")) for p in plus["get"]["parameters"]] == [
        ("A", {"type": "integer", "format": "int32"}, True), ("B", {"type": "integer", "format": "int32"}, True)]
    check_answer(requests.get(gw.url("/pelk/fb/rpc/PLUS"), params={"A": "2", "B": "40"}), plus["get"], "PLUS")
    three = paths["/rpc/THREE"]["post"]["requestBody"]["content"]["application/json"]["schema"]
    assert "required" not in three and sorted(three["properties"]) == ["A", "B", "C"]
    assert paths["/rpc/EMPTY_BLOB"]["get"]["responses"]["200"]["content"] == {
        "application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}

    items = check_rows(gw, "fb", doc, "ITEMS", 3)["properties"]
    assert items["ID"] == {"type": "integer", "format": "int32"}
    assert items["PRICE"] == {"type": ["number", "null"]}
    assert items["ADDED"] == {"type": ["string", "null"], "format": "date-time"}
    assert items["NOTE"] == {"type": ["string", "null"]}
    assert "/dml/PELK_FILES" not in paths


def test_ydb_document_lists_the_tables_of_the_database(gateway, tmp_path):
    columns = [["id", "Int32"], ["name", "Optional<Utf8>"], ["made", "Optional<Timestamp>"]]
    tables = {"items": {"columns": columns, "rows": [[1, "apple", 0], [2, None, None]]},
              "archive/old_items": {"columns": columns, "rows": []}}
    fake = FakeYdb(str(tmp_path), {"database": "/local", "partRows": 2, "tables": tables})
    try:
        cfg = make_config([ydb_ds("shop", fake)])
        cfg["app"]["openApi"] = True
        gw = gateway(cfg)
        doc = fetch_doc(gw, "shop")
        check_valid(doc, tmp_path)
        # Tables in subdirectories are not reachable by a plain table name, so only the top level is offered.
        assert sorted(doc["paths"]) == ["/dml/items"]
        items = check_rows(gw, "shop", doc, "items", 2)["properties"]
        assert items["id"] == {"type": "integer", "format": "int32"}
        assert items["name"] == {"type": ["string", "null"]}
        assert items["made"] == {"type": ["string", "null"], "format": "date-time"}
    finally:
        fake.stop()


@pytest.mark.parametrize("error_mode,status,body", [("medium", 404, "404 page not found\n"),
                                                     ("hidden", 400, '{"message":"Bad Request"}\n')])
def test_off_by_default_the_path_is_unknown(gateway, shop_db, error_mode, status, body):
    cfg = make_config([{"name": "shop", "dbType": "sqlite", "host": shop_db, "dmlEnabled": True}],
                      error_mode=error_mode)
    gw = gateway(cfg)
    r = requests.get(gw.url("/pelk/shop/openapi.json"))
    assert (r.status_code, r.text) == (status, body)
