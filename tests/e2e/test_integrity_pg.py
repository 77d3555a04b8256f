"""What a request changes or sees on a real PostgreSQL is exactly what it asked for."""
import decimal
import json

import pytest
import requests

from conftest import make_config
from pg_support import fresh_database, pg_ds, pg_env


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


@pytest.fixture
def gw(gateway, pg):
    env, db = pg
    return gateway(make_config([pg_ds(env, db)], error_mode="medium"))


def exact(text):
    return [json.loads(line, parse_float=decimal.Decimal) for line in text.splitlines() if line]


# The validation function of "guarded" allows reads only; under every
# spelling by which PostgreSQL reaches the same table it is still consulted.
@pytest.mark.parametrize("table", ["guarded", "GUARDED", "Guarded", "api.guarded", "API.Guarded"])
def test_validation_follows_the_table(gw, table):
    url = gw.url("/pelk/pg/dml/" + table)
    assert requests.get(url + "?id=eq.1").status_code == 200
    for method in ["POST", "PATCH", "DELETE"]:
        r = requests.request(method, url + "?id=eq.1", json={"id": 9, "who": "x"})
        assert (r.status_code, r.json()["code"]) == (400, "016"), (method, r.text)
    assert [row["who"] for row in exact(requests.get(url).text)] == ["seed"]


def test_unknown_table_is_refused_before_it_runs(gw):
    for table in ["no_such_table", "pg_catalog.no_such", "a.b.c"]:
        r = requests.delete(gw.url("/pelk/pg/dml/" + table))
        assert (r.status_code, r.json()["code"]) == (404, "056"), (table, r.text)


NUMBERS = [
    (9007199254740993, "12345678901234.56789"),
    (2, "1234567890123456789.0123456789"),
]


def test_numbers_keep_every_digit(gw):
    url = gw.url("/pelk/pg/dml/amounts")
    body = ",".join('{"id": %d, "amount": %s, "ratio": 0.1, "doc": {"n": %s}}' % (i, a, a) for i, a in NUMBERS)
    r = requests.post(url, data="[" + body + "]", headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
    rows = exact(requests.get(url + "?id=in.(9007199254740993,2)&order=id.desc").text)
    assert [(row["id"], row["amount"], row["doc"]["n"]) for row in rows] == [
        (i, decimal.Decimal(a), decimal.Decimal(a)) for i, a in NUMBERS]
    assert rows[0]["ratio"] == decimal.Decimal("0.1")  # a float column still takes the double
    r = requests.patch(url + "?id=eq.2", data='{"amount": 0.0000000001}',
                       headers={"Content-Type": "application/json", "Prefer": "return=minimal"})
    assert r.json() == {"affected_rows": 1}
    got = exact(requests.get(url + "?amount=in.(0.0000000001)").text)
    assert [row["id"] for row in got] == [2]


def test_session_values_never_reach_the_next_call(gateway, pg):
    env, db = pg
    gw = gateway(make_config([pg_ds(env, db, minCons=1, maxCons=1)]))
    r = requests.get(gw.url("/pelk/pg/rpc/session_cookie"))
    assert (r.status_code, r.headers.get("Set-Cookie")) == (202, "sid=secret-session")
    for _ in range(3):
        r = requests.get(gw.url("/pelk/pg/rpc/add"), params={"a": 1, "b": 2})
        assert (r.status_code, r.text) == (200, "3")
        assert "Set-Cookie" not in r.headers


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


# With validation functions the name is resolved first; without, the
# primary-key lookup of return=keys meets it.  Neither keeps what is not a table.
@pytest.mark.parametrize("validation", [True, False])
def test_made_up_table_names_cost_no_memory(gateway, pg, validation):
    env, db = pg
    extra = {} if validation else {"dmlValidation": {}}
    gw = gateway(make_config([pg_ds(env, db, **extra)]))
    session = requests.Session()

    def burst(start, n):
        for i in range(start, start + n):
            r = session.delete(gw.url(f"/pelk/pg/dml/made_up_{i}?id=eq.1"), headers={"Prefer": "return=keys"})
            assert (r.status_code, r.json()["code"]) == (404, "056"), r.text

    burst(0, 500)  # warm up pools and allocators
    before = rss_kib(gw.proc.pid)
    burst(500, 3000)
    grown = rss_kib(gw.proc.pid) - before
    assert grown < 8 * 1024, f"grew by {grown} KiB"
