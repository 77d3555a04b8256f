"""The SQL Server adapter against a real SQL Server or Azure SQL database.

Runs when PELK_TEST_MSSQL names a server (realserver_support.py), skipped
otherwise.  Made for SQL Server 2016 and later and for Azure SQL; the login
needs to create a schema (pelk_e2e, and api when missing), tables, a view,
a function and a procedure.  Everything but api.GetUploadedFiles is dropped
again at the end.
"""
import decimal
import json

import pytest
import requests

from conftest import make_config
from realserver_support import real_server

SETUP = [
    "IF SCHEMA_ID('api') IS NULL EXEC('CREATE SCHEMA api')",
    "IF SCHEMA_ID('pelk_e2e') IS NULL EXEC('CREATE SCHEMA pelk_e2e')",
    "IF OBJECT_ID('pelk_e2e.items') IS NOT NULL DROP TABLE pelk_e2e.items",
    "CREATE TABLE pelk_e2e.items (id INT PRIMARY KEY, name NVARCHAR(50) NULL, code VARCHAR(20) NULL, "
    "photo VARBINARY(MAX) NULL, amount NUMERIC(30,10) NULL)",
    "IF OBJECT_ID('pelk_e2e.caller') IS NOT NULL DROP VIEW pelk_e2e.caller",
    "CREATE VIEW pelk_e2e.caller AS SELECT CAST(SESSION_CONTEXT(N'request.method') AS NVARCHAR(10)) AS method, "
    "CAST(SESSION_CONTEXT(N'request.path') AS NVARCHAR(200)) AS path, "
    "CAST(SESSION_CONTEXT(N'response.status') AS NVARCHAR(10)) AS status",
    "IF OBJECT_ID('pelk_e2e.whoami') IS NOT NULL DROP FUNCTION pelk_e2e.whoami",
    "CREATE FUNCTION pelk_e2e.whoami() RETURNS NVARCHAR(10) AS "
    "BEGIN RETURN CAST(SESSION_CONTEXT(N'request.method') AS NVARCHAR(10)) END",
    "IF OBJECT_ID('pelk_e2e.files_seen') IS NOT NULL DROP PROCEDURE pelk_e2e.files_seen",
    "CREATE PROCEDURE pelk_e2e.files_seen AS BEGIN SET NOCOUNT ON; "
    "DECLARE @f TABLE (name NVARCHAR(MAX), file_name NVARCHAR(MAX), file_mime NVARCHAR(MAX), "
    "file_content VARBINARY(MAX)); INSERT INTO @f EXEC api.GetUploadedFiles; "
    "DECLARE @h NVARCHAR(100) = N'[{\"X-Files\":\"' + CAST((SELECT COUNT(*) FROM @f) AS NVARCHAR(10)) + N'\"}]'; "
    "EXEC sp_set_session_context N'response.headers', @h; EXEC sp_set_session_context N'response.status', 202; END",
]
TEARDOWN = [
    "IF OBJECT_ID('pelk_e2e.files_seen') IS NOT NULL DROP PROCEDURE pelk_e2e.files_seen",
    "IF OBJECT_ID('pelk_e2e.whoami') IS NOT NULL DROP FUNCTION pelk_e2e.whoami",
    "IF OBJECT_ID('pelk_e2e.caller') IS NOT NULL DROP VIEW pelk_e2e.caller",
    "IF OBJECT_ID('pelk_e2e.items') IS NOT NULL DROP TABLE pelk_e2e.items",
    "IF SCHEMA_ID('pelk_e2e') IS NOT NULL DROP SCHEMA pelk_e2e",
]


@pytest.fixture(scope="module")
def server():
    s = real_server("mssql", "PELK_TEST_MSSQL")
    conn = s.connect()
    for sql in SETUP:
        conn.execute(sql)
    yield s, conn
    for sql in TEARDOWN:
        conn.execute(sql)
    conn.close()


@pytest.fixture
def ms(gateway, server):
    s, conn = server
    conn.execute("DELETE FROM pelk_e2e.items")
    return gateway(make_config([s.datasource("ms", "pelk_e2e")]))


def dml(gw, table, **params):
    return gw.url("/pelk/ms/dml/" + table), params


def rows(r):
    assert r.status_code == 200, r.text
    return [json.loads(line) for line in r.text.splitlines()]


def test_routines_read_the_request_through_the_session_context(ms):
    # Azure SQL reports version 12 and has SESSION_CONTEXT all the same.
    r = requests.get(ms.url("/pelk/ms/rpc/whoami"))
    assert r.status_code == 200, r.text
    assert r.json() == "GET"


def test_uploaded_files_reach_the_routine(ms):
    r = requests.post(ms.url("/pelk/ms/rpc/files_seen"),
                      files={"a": ("a.txt", b"one", "text/plain"), "b": ("b.bin", b"\x00\x01", "application/x")})
    assert r.status_code == 202, r.text
    assert r.headers["X-Files"] == "2"


def test_dml_statements_see_their_own_request(ms):
    # A routine leaves a response status in the session; the next DML request
    # on the pooled session sees its own request and none of that.
    requests.post(ms.url("/pelk/ms/rpc/files_seen"), files={"a": ("a.txt", b"x", "text/plain")})
    for _ in range(3):
        got = rows(requests.get(ms.url("/pelk/ms/dml/pelk_e2e.caller")))
        assert got == [{"method": "GET", "path": "/pelk/ms/dml/pelk_e2e.caller", "status": None}]


def test_a_long_insert_is_split_into_requests_the_server_takes(ms, server):
    _, conn = server
    # 1 500 rows of four values: more than 1 000 rows and 2 100 parameters.
    body = [{"id": i, "name": f"n{i}", "code": str(i), "amount": i / 4} for i in range(1500)]
    r = requests.post(ms.url("/pelk/ms/dml/pelk_e2e.items"), json=body, headers={"Prefer": "return=minimal"})
    assert r.status_code == 201, r.text
    assert r.json() == {"affected_rows": 1500}
    assert conn.rows("SELECT COUNT(*), SUM(amount) FROM pelk_e2e.items") == [["1500", "281062.5000000000"]]
    # One bad row leaves none behind.
    conn.execute("DELETE FROM pelk_e2e.items")
    body[1400]["id"] = 3
    r = requests.post(ms.url("/pelk/ms/dml/pelk_e2e.items"), json=body)
    assert r.status_code >= 400, r.text
    assert conn.rows("SELECT COUNT(*) FROM pelk_e2e.items") == [["0"]]


def test_nulls_and_exact_numbers_reach_their_columns(ms, server):
    _, conn = server
    url = ms.url("/pelk/ms/dml/pelk_e2e.items")
    # A NULL into a varbinary column, and a float and an exact number in one body.
    r = requests.post(url, data='[{"id":1,"photo":null,"amount":1},{"id":2,"photo":null,"amount":12345678901234.56789}]',
                      headers={"Content-Type": "application/json"})
    assert r.status_code == 201, r.text
    r = requests.patch(url, params={"id": "eq.1"}, json={"photo": None, "name": None})
    assert r.status_code == 200, r.text
    assert conn.rows("SELECT id, CAST(amount AS VARCHAR(40)) FROM pelk_e2e.items ORDER BY id") == [
        ["1", "1.0000000000"], ["2", "12345678901234.5678900000"]]
    got = rows(requests.get(url, params={"select": "amount", "id": "eq.2"}))
    assert decimal.Decimal(str(got[0]["amount"])) == decimal.Decimal("12345678901234.56789")


def test_filters_and_order_as_sql_server_takes_them(ms, server):
    _, conn = server
    url = ms.url("/pelk/ms/dml/pelk_e2e.items")
    requests.post(url, json=[{"id": 1, "name": "b", "code": "A1"}, {"id": 2, "code": "7"}, {"id": 3, "name": "a"}])
    # Numbers in a list compared with a text column do not convert the column.
    assert [x["id"] for x in rows(requests.get(url, params={"code": "in.(7,8)"}))] == [2]
    # NULLs last and first, in T-SQL's own terms.
    assert [x["id"] for x in rows(requests.get(url, params={"order": "name.desc.nullslast"}))] == [1, 3, 2]
    assert [x["id"] for x in rows(requests.get(url, params={"order": "name.asc.nullsfirst"}))] == [2, 3, 1]
    # Limit 0 and a negative offset get a clear answer, not a server error.
    for params in ({"order": "id", "limit": "0"}, {"order": "id", "limit": "1", "offset": "-1"}):
        r = requests.get(url, params=params)
        assert r.status_code in (200, 400), r.text
        if r.status_code == 200:
            assert r.text == ""
