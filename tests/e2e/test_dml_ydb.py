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


def gateway_on_fake(tmp_path, gateway, config):
    """A gateway in debug mode (clients see the whole error text) on a fake YDB."""
    fake = FakeYdb(str(tmp_path), config)
    try:
        gw = gateway(make_config([ydb_ds("orders", fake)], debug=True))
        gw.fake = fake
        yield gw
    finally:
        fake.stop()


@pytest.fixture
def ydb(tmp_path, gateway):
    yield from gateway_on_fake(tmp_path, gateway, {"database": "/local", "partRows": 2, "tables": {"items": ITEMS}})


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
    # Values of nullable columns are declared Optional, as their NULLs are.
    assert text.startswith('PRAGMA TablePathPrefix("/local");\n'
                           "DECLARE $p1 AS Int32;\nDECLARE $p2 AS Optional<Date>;\n")
    assert "where" in text and "$p2" in text and "?" not in text
    assert params["$p1"] == ("Int32", 1)
    assert params["$p2"] == ("Optional<Date>", "2024-03-02T00:00:00Z")
    assert sorted(v for k, v in params.items() if k not in ("$p1", "$p2")) == [("Optional<Uint16>", 5),
                                                                                ("Optional<Uint16>", 6)]


def test_insert_update_delete_send_typed_values(ydb):
    body = {"id": 7, "name": "kiwi", "price": "2.5", "added": "2024-03-01", "made": "2024-03-01 10:00:00",
            "qty": 3, "flag": True, "doc": '{"b":2}'}
    r = requests.post(ydb.url("/pelk/orders/dml/items"), json=body)
    assert r.status_code == 201, r.text
    text, params = sent(ydb)
    # The rows go as one list parameter that AS_TABLE reads.
    assert text.endswith("insert into items (added, doc, flag, id, made, name, price, qty) "
                         "select added, doc, flag, id, made, name, price, qty from AS_TABLE($p1)")
    assert params == {"$p1": (
        "List<Struct<added:Optional<Date>,doc:Optional<Json>,flag:Optional<Bool>,id:Int32,"
        "made:Optional<Timestamp>,name:Optional<Utf8>,price:Optional<Double>,qty:Optional<Uint16>>>",
        [{"added": "2024-03-01T00:00:00Z", "doc": {"b": 2}, "flag": True, "id": 7, "made": "2024-03-01T10:00:00Z",
          "name": "kiwi", "price": 2.5, "qty": 3}])}

    r = requests.patch(ydb.url("/pelk/orders/dml/items?id=eq.7"), json={"name": None, "qty": "4.9"})
    assert r.status_code == 200, r.text
    text, params = sent(ydb)
    assert text.endswith("update items set name = $p1, qty = $p2 where id = $p3")
    assert params == {"$p1": ("Optional<Utf8>", None), "$p2": ("Optional<Uint16>", 4), "$p3": ("Int32", 7)}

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


TYPED = {
    "columns": [["id", "Int32"], ["price", "Optional<Decimal(22,9)>"], ["uid", "Optional<Uuid>"],
                ["doc", "Optional<JsonDocument>"], ["span", "Optional<Interval>"], ["dy", "Optional<DyNumber>"],
                ["flag", "Optional<Bool>"], ["blob", "Optional<Yson>"]],
    "rows": [],
}
UID = "0b6f8a2c-1d3e-4f50-8a9b-0c1d2e3f4a5b"


@pytest.fixture
def typed(tmp_path, gateway):
    yield from gateway_on_fake(tmp_path, gateway, {"database": "/local", "tables": {"typed": TYPED, "shop/items": ITEMS}})


def test_decimal_uuid_json_document_interval_dynumber_and_bool_are_written_and_filtered(typed):
    row = {"id": 1, "price": 12.5, "uid": UID, "doc": {"a": [1, 2]}, "span": "P1DT2H", "dy": "1.5e3",
           "flag": "true"}
    r = requests.post(typed.url("/pelk/orders/dml/typed"), json=row)
    assert r.status_code == 201, r.text
    _, params = sent(typed)
    kind, rows = params["$p1"]
    assert kind == ("List<Struct<doc:Optional<JsonDocument>,dy:Optional<DyNumber>,flag:Optional<Bool>,id:Int32,"
                    "price:Optional<Decimal(22,9)>,span:Optional<Interval>,uid:Optional<Uuid>>>")
    assert rows == [{"doc": {"a": [1, 2]}, "dy": "1.5e3", "flag": True, "id": 1, "price": "12.500000000",
                     "span": 93600000000, "uid": UID}]

    # Filters come as text; each is sent as a value of its column's type.
    r = requests.get(typed.url(f"/pelk/orders/dml/typed?price=eq.0.000000001&uid=eq.{UID}&span=lt.-PT0.5S"
                               "&dy=eq.-2&flag=eq.false"))
    assert r.status_code == 200, r.text
    text, params = sent(typed)
    assert "?" not in text
    assert sorted(params.values(), key=lambda p: p[0]) == [
        ("Optional<Bool>", False),
        ("Optional<Decimal(22,9)>", "0.000000001"),
        ("Optional<DyNumber>", "-2"),
        ("Optional<Interval>", -500000),
        ("Optional<Uuid>", UID),
    ]


@pytest.mark.parametrize("query,error", [
    ("price=eq.1.0000000001", "value 1.0000000001 has more than 9 fraction digits for type: Decimal(22,9)"),
    ("uid=eq.not-a-uuid", 'invalid uuid \\"not-a-uuid\\" for type: Uuid for column uid'),
    ("span=eq.P1M", 'invalid interval \\"P1M\\" for type: Interval for column span'),
    ("flag=eq.yes", 'invalid bool \\"yes\\" for type: Bool for column flag'),
    ("blob=eq.x", "unsupported param type: Yson for column blob: its values are read only"),
])
def test_values_the_column_type_cannot_take_are_refused_before_anything_is_sent(typed, query, error):
    before = len(typed.fake.statements())
    r = requests.get(typed.url(f"/pelk/orders/dml/typed?{query}"))
    assert r.status_code >= 400, r.text
    assert error in r.text
    assert len(typed.fake.statements()) == before


def test_inserts_differing_in_nulls_and_row_count_send_the_same_text(typed):
    bodies = [{"id": 1, "price": "1.5", "flag": True},
              [{"id": 2, "price": None, "flag": None}, {"id": 3, "price": "2", "flag": False}],
              [{"id": 4, "flag": None, "price": None}, {"id": 5, "flag": None, "price": None}, {"id": 6}]]
    texts = []
    for body in bodies:
        r = requests.post(typed.url("/pelk/orders/dml/typed"), json=body)
        assert r.status_code == 201, r.text
        text, params = sent(typed)
        texts.append(text)
    assert texts[0] == texts[1] == texts[2]
    assert text.count("DECLARE") == 1
    assert params["$p1"][1] == [{"id": 4, "flag": None, "price": None}, {"id": 5, "flag": None, "price": None},
                                {"id": 6, "flag": None, "price": None}]


def test_nulls_first_and_last_and_tables_below_a_directory(typed):
    r = requests.get(typed.url("/pelk/orders/dml/shop.items?order=name.desc.nullslast,price.nullsfirst"))
    assert r.status_code == 200, r.text
    assert [json.loads(line)["id"] for line in r.text.splitlines()] == [1, 2, 3]  # the fake's own order
    text, _ = sent(typed)
    assert text.endswith("select * from `shop/items` order by name is null, name desc, price is not null, price")


def test_an_insert_answered_undetermined_is_not_sent_again(tmp_path, gateway):
    fake = FakeYdb(str(tmp_path), {"database": "/local", "tables": {"items": ITEMS},
                                   "execFaults": [{"status": "UNDETERMINED", "issue": "commit state unknown"}]})
    try:
        gw = gateway(make_config([ydb_ds("orders", fake)], debug=True))
        r = requests.post(gw.url("/pelk/orders/dml/items"), json={"id": 9})
        assert r.status_code >= 500, r.text
        assert "UNDETERMINED: commit state unknown" in r.text
        assert len(fake.statements()) == 1
    finally:
        fake.stop()
