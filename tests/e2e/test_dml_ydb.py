"""The DML endpoint of a "ydb" datasource over HTTP, on the gRPC client,
against the fake YDB server: what the rows look like and what YDB is sent."""
import json

import pytest
import requests

from conftest import make_config
from ydb_support import FakeYdb, ydb_ds

ITEMS = {
    "columns": [["id", "Int32"], ["name", "Optional<Utf8>"], ["price", "Optional<Double>"],
                ["added", "Optional<Date>"], ["made", "Optional<Timestamp>"], ["qty", "Optional<Uint16>"],
                ["flag", "Optional<Bool>"], ["doc", "Optional<Json>"]],
    "rows": [
        [1, "apple", 1.5, 19723, 1704103200000000, 10, True, '{"a":1}'],
        [2, None, None, None, None, None, None, None],
        [3, "Äpfel <b>", 3, 19783, 0, 5, False, "[]"],
    ],
}


@pytest.fixture
def ydb(tmp_path, gateway):
    fake = FakeYdb(str(tmp_path), {"database": "/local", "partRows": 2, "tables": {"items": ITEMS}})
    try:
        # Debug mode shows clients the whole error text.
        gw = gateway(make_config([ydb_ds("orders", fake)], debug=True))
        gw.fake = fake
        yield gw
    finally:
        fake.stop()


def sent(gw):
    """The last statement the fake received, its parameters as (type, value)."""
    st = gw.fake.statements()[-1]
    assert st["tx"] == {"serializable": True, "commit": True}
    return st["text"], {k: (v["type"], v.get("value")) for k, v in st["params"].items()}


def test_select_streams_every_row(ydb):
    r = requests.get(ydb.url("/pelk/orders/dml/items?order=id"))
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/x-ndjson"
    rows = [json.loads(line) for line in r.content.decode("utf-8").splitlines()]
    assert rows == [
        {"id": 1, "name": "apple", "price": 1.5, "added": "2024-01-01T00:00:00Z", "made": "2024-01-01T10:00:00Z",
         "qty": 10, "flag": True, "doc": '{"a":1}'},
        {"id": 2, "name": None, "price": None, "added": None, "made": None, "qty": None, "flag": None, "doc": None},
        {"id": 3, "name": "Äpfel <b>", "price": 3.0, "added": "2024-03-01T00:00:00Z", "made": "1970-01-01T00:00:00Z",
         "qty": 5, "flag": False, "doc": "[]"},
    ]
    text, params = sent(ydb)
    assert text == 'PRAGMA TablePathPrefix("/local");\nselect * from items order by id'
    assert params == {}


def test_select_filters_are_cast_to_the_column_types(ydb):
    r = requests.get(ydb.url("/pelk/orders/dml/items?id=gt.1&added=lt.2024-03-02&name=is.null&qty=in.(5,6)"))
    assert r.status_code == 200, r.text
    text, params = sent(ydb)
    assert text.startswith('PRAGMA TablePathPrefix("/local");\n'
                           "DECLARE $p1 AS Int32;\nDECLARE $p2 AS Date;\n")
    assert "where" in text and "$p2" in text and "?" not in text
    assert params["$p1"] == ("Int32", 1)
    assert params["$p2"] == ("Date", "2024-03-02T00:00:00Z")
    assert sorted(v for k, v in params.items() if k not in ("$p1", "$p2")) == [("Uint16", 5), ("Uint16", 6)]


def test_insert_update_delete_send_typed_values(ydb):
    body = {"id": 7, "name": "kiwi", "price": "2.5", "added": "2024-03-01", "made": "2024-03-01 10:00:00",
            "qty": 3, "flag": True, "doc": '{"b":2}'}
    r = requests.post(ydb.url("/pelk/orders/dml/items"), json=body)
    assert r.status_code == 201, r.text
    text, params = sent(ydb)
    assert text.endswith("insert into items (added, doc, flag, id, made, name, price, qty) "
                         "values ($p1, $p2, $p3, $p4, $p5, $p6, $p7, $p8)")
    assert params == {
        "$p1": ("Date", "2024-03-01T00:00:00Z"),
        "$p2": ("Json", {"b": 2}),
        "$p3": ("Bool", True),
        "$p4": ("Int32", 7),
        "$p5": ("Timestamp", "2024-03-01T10:00:00Z"),
        "$p6": ("Utf8", "kiwi"),
        "$p7": ("Double", 2.5),
        "$p8": ("Uint16", 3),
    }

    r = requests.patch(ydb.url("/pelk/orders/dml/items?id=eq.7"), json={"name": None, "qty": "4.9"})
    assert r.status_code == 200, r.text
    text, params = sent(ydb)
    assert text.endswith("update items set name = $p1, qty = $p2 where id = $p3")
    assert params == {"$p1": ("Optional<Utf8>", None), "$p2": ("Uint16", 4), "$p3": ("Int32", 7)}

    r = requests.delete(ydb.url("/pelk/orders/dml/items?id=eq.7"))
    assert r.status_code == 204, r.text
    text, params = sent(ydb)
    assert text.endswith("delete from items where id = $p1")
    assert params == {"$p1": ("Int32", 7)}


@pytest.mark.parametrize("body,error", [
    ({"id": "abc"}, 'invalid number \\"abc\\" for type: Int32 for column id'),
    ({"id": 1, "added": "someday"}, "unrecognized datetime format for type: Date for column added"),
    ({"id": 70000, "qty": 70000}, "value 70000 out of range for type: Uint16 for column qty"),
])
def test_values_that_cannot_be_cast_are_refused_before_anything_is_sent(ydb, body, error):
    before = len(ydb.fake.statements())
    r = requests.post(ydb.url("/pelk/orders/dml/items"), json=body)
    assert r.status_code >= 400
    assert error in r.text
    assert len(ydb.fake.statements()) == before


def test_a_missing_table_answers_the_ydb_error(ydb):
    r = requests.get(ydb.url("/pelk/orders/dml/nosuch"))
    assert r.status_code >= 400
    assert "error get table schema nosuch: SCHEME_ERROR: Path not found" in r.text
