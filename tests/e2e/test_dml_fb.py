"""The DML endpoint over HTTP against a real Firebird server."""
import json

import pytest
import requests

from fb_support import fb, full, scalar  # noqa: F401 (fixtures)


def dml(gw, table):
    return gw.url("/pelk/fb/dml/" + table)


def rows(r):
    return [json.loads(line) for line in r.text.splitlines()]


def test_select_streams_rows_with_exact_numbers(full):
    r = requests.get(dml(full, "items"), params={"select": "ID,NAME,PRICE,NOTE", "ID": "le.2", "order": "ID"})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/x-ndjson"
    assert r.text.splitlines() == [
        '{"ID":1,"NAME":"apple","NOTE":null,"PRICE":1.50}',
        '{"ID":2,"NAME":"pear <b>","NOTE":"ripe & sweet","PRICE":2.25}',
    ]
    csv = requests.get(dml(full, "items"), params={"select": "ID,PRICE", "order": "ID", "limit": "1"},
                       headers={"X-Format": "csv"})
    assert csv.status_code == 200, csv.text
    assert csv.text.lstrip("\ufeff").splitlines() == ["ID;PRICE", "1;1.50"]


def test_insert_single_and_many_all_or_nothing(full, fb):
    env, db = fb
    r = requests.post(dml(full, "items"), json={"ID": 100, "NAME": "one", "PRICE": "10.05"})
    assert r.status_code == 201, r.text
    r = requests.post(dml(full, "items"), json=[{"ID": 101, "NAME": "two", "PRICE": 1.5},
                                                {"ID": 102, "NAME": "three", "ADDED": "2024-05-06"}])
    assert r.status_code == 201, r.text
    got = rows(requests.get(dml(full, "items"), params={"ID": "ge.100", "order": "ID", "select": "ID,PRICE,ADDED"}))
    assert got == [{"ID": 100, "PRICE": 10.05, "ADDED": None}, {"ID": 101, "PRICE": 1.5, "ADDED": None},
                   {"ID": 102, "PRICE": None, "ADDED": "2024-05-06T00:00:00Z"}]

    # The second row breaks the key: neither row stays.
    r = requests.post(dml(full, "items"), json=[{"ID": 103, "NAME": "new"}, {"ID": 100, "NAME": "again"}])
    assert r.status_code == 500
    assert r.json()["code"] == "PELK052"
    assert "PRIMARY or UNIQUE KEY" in r.json()["details"]
    assert scalar(env, db, "select count(*) from items where id >= 100") == "3"

    r = requests.post(dml(full, "items"), json={"ID": 104, "NAME": "x"}, headers={"Prefer": "return=full"})
    assert r.status_code == 500
    assert "returning data is not supported" in r.json()["details"]


def test_update_and_delete(full, fb):
    env, db = fb
    requests.post(dml(full, "items"), json=[{"ID": 200, "NAME": "a"}, {"ID": 201, "NAME": "b"}])
    r = requests.patch(dml(full, "items"), params={"ID": "ge.200"}, json={"QTY": 7})
    assert r.status_code == 200, r.text
    assert scalar(env, db, "select sum(qty) from items where id >= 200") == "14"
    r = requests.delete(dml(full, "items"), params={"ID": "eq.201"})
    assert r.status_code == 204, r.text
    assert scalar(env, db, "select count(*) from items where id >= 200") == "1"


@pytest.mark.parametrize(
    "method,table,status,code",
    [
        ("GET", "guarded", 200, None),
        ("DELETE", "guarded", 400, "PELK016"),
        ("GET", "locked", 400, "PELK016"),
        ("PATCH", "locked", 400, "PELK016"),
        ("GET", "loud", 500, "PELK024"),
    ],
)
def test_validation_functions(full, fb, method, table, status, code):
    env, db = fb
    kwargs = {"json": {"ID": 5}} if method == "PATCH" else {}
    r = requests.request(method, dml(full, table), params={"ID": "eq.1"}, **kwargs)
    assert r.status_code == status, r.text
    if code:
        assert r.json()["code"] == code
    if code == "PELK016":
        operation = {"GET": "SELECT", "PATCH": "UPDATE", "DELETE": "DELETE"}[method]
        assert r.json()["details"] == f'DML operation {operation} on table "{table}" is not allowed'
    assert scalar(env, db, f"select count(*) from {table} where id = 1") == ("0" if table == "loud" else "1")


# Firebird folds unquoted names to upper case: every spelling of GUARDED is
# GUARDED, and its validation function is consulted under each.  A dotted
# name reaches no table (there are no schemas) and is refused before it runs.
@pytest.mark.parametrize("table,status,code", [("GUARDED", 400, "PELK016"), ("Guarded", 400, "PELK016"),
                                               ("guarded", 400, "PELK016"), ("api.guarded", 404, "PELK056")])
def test_validation_follows_the_table(full, fb, table, status, code):
    env, db = fb
    r = requests.delete(dml(full, table), params={"ID": "eq.1"})
    assert (r.status_code, r.json()["code"]) == (status, code), r.text
    assert scalar(env, db, "select count(*) from guarded where id = 1") == "1"


def test_limit_zero_reads_no_rows(full):
    r = requests.get(dml(full, "items"), params={"limit": "0", "order": "ID"})
    assert (r.status_code, r.text) == (200, "")


def test_numbers_keep_every_digit(full):
    # NUMERIC(18, 4) holds 18 digits exactly; longer decimals go to a text column as written.
    body = ('[{"ID": 9007199254740993, "AMOUNT": 12345678901234.5678, "LABEL": 1234567890123456789.0123456789},'
            ' {"ID": 2, "AMOUNT": 0.0001, "LABEL": 12345678901234.56789}]')
    r = requests.post(dml(full, "amounts"), data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
    got = requests.get(dml(full, "amounts"), params={"ID": "in.(9007199254740993,2)", "order": "ID"})
    assert got.text.splitlines() == [
        '{"AMOUNT":0.0001,"ID":2,"LABEL":"12345678901234.56789"}',
        '{"AMOUNT":12345678901234.5678,"ID":9007199254740993,"LABEL":"1234567890123456789.0123456789"}',
    ]
    r = requests.patch(dml(full, "amounts"), params={"AMOUNT": "in.(12345678901234.5678)"},
                       data='{"LABEL": 9007199254740993}', headers={"Content-Type": "application/json"})
    assert r.status_code == 200, r.text
    got = requests.get(dml(full, "amounts"), params={"LABEL": "eq.9007199254740993", "select": "ID"})
    assert got.text.splitlines() == ['{"ID":9007199254740993}']

