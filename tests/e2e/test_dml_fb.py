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
