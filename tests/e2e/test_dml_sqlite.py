"""The DML endpoint over HTTP on real SQLite files."""
import http.client
import json
import threading
import xml.etree.ElementTree as ET

import pytest
import requests

from conftest import make_config, sqlite_ds


@pytest.fixture
def shop(gateway, shop_db):
    gw = gateway(make_config([sqlite_ds("shop", shop_db)], error_mode="medium"))
    gw.db = shop_db
    return gw


@pytest.fixture
def shop_full(gateway, shop_db):
    return gateway(make_config([sqlite_ds("shop", shop_db)], debug=True))


def ndjson(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    return [json.loads(line) for line in text.splitlines() if line]


def test_select_ndjson_default(shop):
    r = requests.get(shop.url("/pelk/shop/dml/items?order=id"))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/x-ndjson"
    rows = ndjson(r.content)
    assert rows[0] == {"added": "2024-01-02", "id": 1, "name": "apple", "note": None, "price": 1.5, "qty": 10}
    assert [row["name"] for row in rows] == ["apple", "pear <b>", "Äpfel"]
    # NDJSON rows are written without HTML escaping
    assert '"pear <b>"' in r.text


@pytest.mark.parametrize(
    "query,ids",
    [
        ("id=eq.2", [2]),
        ("qty=gt.0&order=id.desc", [3, 1]),
        ("price=ge.2.25&order=id", [2, 3]),
        ("name=like.*pp*", [1]),
        ("name=ilike.%C3%84PF*", [3]),
        ("id=in.(1,3)&order=id", [1, 3]),
        ("id=in.()", []),
        ("note=is.null", [1]),
        ("id=not.eq.1&order=id", [2, 3]),
        ("or=(id.eq.1,qty.eq.0)&order=id", [1, 2]),
        ("and=(qty.gt.0,not.or(id.eq.1,id.eq.2))", [3]),
        ("order=price.desc&limit=2&offset=1", [2, 1]),
        ("select=id&order=id&limit=1", [1]),
        ("limit=0&offset=1", []),
        ("select=items.id&order=id.desc&limit=1", [3]),
    ],
)
def test_filters(shop, query, ids):
    r = requests.get(shop.url("/pelk/shop/dml/items?" + query))
    assert r.status_code == 200, r.text
    assert [row["id"] for row in ndjson(r.content)] == ids


def test_select_list_alias(shop):
    r = requests.get(shop.url("/pelk/shop/dml/items?select=id:ident,name::text&id=eq.1"))
    assert ndjson(r.content) == [{"ident": 1, "name": "apple"}]


def test_csv_download(shop):
    r = requests.get(shop.url("/pelk/shop/dml/items?order=id"), headers={"X-Format": "Csv"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/csv; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'attachment; filename="export_items.csv"'
    assert r.content.startswith(b"\xef\xbb\xbf")
    lines = r.content[3:].decode().split("\n")
    assert lines[0] == "id;name;price;qty;added;note"
    assert lines[1] == '1;"apple";1.5;10;"2024-01-02";null'
    # cells are JSON texts: HTML-escaped, line feeds escaped, so one row is one line
    assert lines[2] == '2;"pear \\u003cb\\u003e";2.25;0;"2024-02-03";"ripe \\u0026 sweet"'
    assert lines[3] == '3;"Äpfel";3;5;"2024-03-04";"line1\\nline2"'
    assert lines[4] == "" and len(lines) == 5


def test_xml_download(shop):
    r = requests.get(shop.url("/pelk/shop/dml/items?order=id"), headers={"X-Format": "XML"})
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'attachment; filename="export_items.xml"'
    root = ET.fromstring(r.content)
    assert root.tag == "items"
    rows = root.findall("row")
    assert len(rows) == 3 and rows[1].find("name").text == "pear <b>"


def test_other_format_spelling_is_ndjson(shop):
    r = requests.get(shop.url("/pelk/shop/dml/items"), headers={"X-Format": "cSV"})
    assert r.headers["Content-Type"] == "application/x-ndjson"


@pytest.mark.parametrize(
    "query",
    ["id=bogus.1", "id=eq", "x;drop=eq.1", "select=id;drop", "order=id;drop", "limit=abc&order=id", "name=is.maybe"],
)
def test_bad_queries_are_pelk051_and_run_nothing(shop, query):
    r = requests.get(shop.url("/pelk/shop/dml/items?" + query))
    assert r.status_code == 400
    assert r.json() == {"code": "051", "hint": "Check request query parameters",
                        "message": "Error compile query from url"}
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"


def test_bad_query_details_in_full_mode(shop_full):
    r = requests.get(shop_full.url("/pelk/shop/dml/items?id=bogus.1"))
    body = r.json()
    assert r.status_code == 400 and body["code"] == "PELK051"
    assert "unsupported operator" in body["details"]


def test_hostile_table_name_is_refused(shop):
    for table in ["items;drop table items", "items--", "it\"ems", "ite%E2%80%8Bms"]:
        r = requests.get(shop.url("/pelk/shop/dml/" + table))
        assert r.status_code == 400, table
    assert len(ndjson(requests.get(shop.url("/pelk/shop/dml/items")).text)) == 3


def test_insert_update_delete_and_return_modes(shop):
    url = shop.url("/pelk/shop/dml/items")
    rows = [{"id": 10, "name": "fig", "qty": 1}, {"id": 11, "name": "kiwi", "qty": 2}]
    r = requests.post(url, json=rows)
    assert (r.status_code, r.text) == (201, "")
    r = requests.post(url, json=[{"id": 12, "name": "lime"}, {"id": 13, "name": "plum"}],
                      headers={"Prefer": "return=minimal"})
    assert (r.status_code, r.json()) == (201, {"affected_rows": 2})
    assert r.headers["Content-Type"] == "application/json"
    r = requests.patch(url + "?id=eq.10", json={"qty": 7}, headers={"Prefer": "return=representation"})
    assert (r.status_code, r.json()) == (200, {"affected_rows": 1})
    r = requests.put(url + "?id=eq.999", json={"qty": 7})
    assert (r.status_code, r.text) == (200, "")
    r = requests.delete(url + "?id=eq.999", headers={"Prefer": "return=representation"})
    assert (r.status_code, r.text) == (204, "")
    r = requests.delete(url + "?id=in.(11,12,13)", headers={"Prefer": "return=minimal"})
    assert (r.status_code, r.json()) == (200, {"affected_rows": 3})
    got = ndjson(requests.get(url + "?id=ge.10").text)
    assert got == [{"added": None, "id": 10, "name": "fig", "note": None, "price": None, "qty": 7}]


def raw_request(gw, method, target, body=None):
    """Sends the request target byte for byte, as curl does with a typed '%'."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, target, body=body, headers=headers)
    r = conn.getresponse()
    out = (r.status, r.read())
    conn.close()
    return out


@pytest.mark.parametrize("method", ["DELETE", "PATCH"])
@pytest.mark.parametrize(
    "query,code",
    [
        ("name=like.50%", "009"),
        ("id=%zz", "009"),
        ("id=eq.2&name=%zz", "009"),
        ("id=", "054"),
        ("or=(,)", "054"),
        ("limit=1&order=id", "055"),
    ],
)
def test_changing_statements_never_widen(shop, method, query, code):
    url = shop.url("/pelk/shop/dml/items?order=id")
    before = ndjson(requests.get(url).text)
    status, body = raw_request(shop, method, "/pelk/shop/dml/items?" + query, b'{"qty": 0}')
    assert status == 400 and json.loads(body)["code"] == code, body
    assert ndjson(requests.get(url).text) == before


def test_reads_refuse_only_what_they_cannot_decode(shop):
    status, body = raw_request(shop, "GET", "/pelk/shop/dml/items?name=like.50%")
    assert status == 400 and json.loads(body)["code"] == "009"
    # An empty filter value is still ignored by a read.
    assert [row["id"] for row in ndjson(requests.get(shop.url("/pelk/shop/dml/items?id=&order=id")).text)] == [1, 2, 3]


def test_numbers_keep_every_digit(shop):
    url = shop.url("/pelk/shop/dml/items")
    # A text column keeps the literal; a NUMERIC column stores what SQLite makes of it.
    r = requests.post(url, data='{"id": 9007199254740993, "name": 12345678901234.56789, "note": 1234567890123456789.0123456789}',
                      headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
    got = ndjson(requests.get(url + "?id=in.(9007199254740993)").text)
    assert [(row["id"], row["name"], row["note"]) for row in got] == [
        (9007199254740993, "12345678901234.56789", "1234567890123456789.0123456789")]
    r = requests.patch(url + "?id=eq.9007199254740993", data='{"name": 0.1000000000000000000001}',
                       headers={"Content-Type": "application/json", "Prefer": "return=minimal"})
    assert r.json() == {"affected_rows": 1}
    assert ndjson(requests.get(url + '?name=in.("0.1000000000000000000001")').text)[0]["id"] == 9007199254740993


def test_returning_is_refused_on_sqlite(shop):
    r = requests.patch(shop.url("/pelk/shop/dml/items?id=eq.1"), json={"qty": 1}, headers={"Prefer": "return=full"})
    assert r.status_code == 500
    assert r.json()["code"] == "052"
    assert ndjson(requests.get(shop.url("/pelk/shop/dml/items?id=eq.1")).text)[0]["qty"] == 10


def test_update_with_two_objects_is_refused(shop):
    r = requests.patch(shop.url("/pelk/shop/dml/items?id=eq.1"), json=[{"qty": 1}, {"qty": 2}])
    assert r.status_code == 400 and r.json()["code"] == "051"


def test_error_after_started_csv_body_is_appended(shop):
    r = requests.get(shop.url("/pelk/shop/dml/no_such_table"), headers={"X-Format": "csv"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/csv; charset=utf-8"
    assert r.content.startswith(b"\xef\xbb\xbf")
    err = json.loads(r.content[3:])
    assert err["code"] == "052" and err["message"] == "Query failed"


def test_failed_insert_loses_nothing(shop):
    url = shop.url("/pelk/shop/dml/items")
    r = requests.post(url, json=[{"id": 20, "name": "ok"}, {"id": 1, "name": "duplicate"}])
    assert r.status_code == 500
    assert [row["id"] for row in ndjson(requests.get(url + "?order=id").text)] == [1, 2, 3]


def test_concurrent_writers_all_succeed(shop):
    url = shop.url("/pelk/shop/dml/items")
    statuses = []

    def insert(base):
        for i in range(10):
            statuses.append(requests.post(url, json={"id": base + i, "name": "w"}).status_code)

    threads = [threading.Thread(target=insert, args=(100 + 100 * t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert statuses == [201] * 40
    assert len(ndjson(requests.get(url + "?name=eq.w").text)) == 40
