"""The Oracle adapter against a real Oracle server.

Runs when PELK_TEST_ORACLE names a server (realserver_support.py), skipped
otherwise.  Made for Oracle 19c, 21c and 23ai through Oracle's ODBC driver of
Instant Client 19 or later; the user needs to create a package and tables
in its own schema.  The test's package and tables are dropped again at the
end; PELK_VARIABLES and PELK_FILES stay, as they do for every instance.
"""
import decimal
import json

import pytest
import requests

from conftest import make_config
from realserver_support import real_server

PACKAGE_HEAD = """CREATE OR REPLACE PACKAGE PELK_E2E AS
  FUNCTION LONG_TEXT(N NUMBER) RETURN CLOB;
  FUNCTION LONG_BYTES(N NUMBER) RETURN BLOB;
  FUNCTION WIDE_TEXT(N NUMBER) RETURN VARCHAR2;
  PROCEDURE PUT_BODY(BODY BLOB);
  PROCEDURE PUT_TEXT(T CLOB);
  PROCEDURE BUMP(N IN OUT NUMBER);
  FUNCTION CAN_TOUCH(OP VARCHAR2) RETURN VARCHAR2;
END PELK_E2E;"""

BODY = """CREATE OR REPLACE PACKAGE BODY PELK_E2E AS
  FUNCTION LONG_TEXT(N NUMBER) RETURN CLOB IS
    r CLOB;
  BEGIN
    DBMS_LOB.CREATETEMPORARY(r, TRUE);
    FOR i IN 1 .. N LOOP DBMS_LOB.WRITEAPPEND(r, 10, '0123456789'); END LOOP;
    RETURN r;
  END;
  FUNCTION LONG_BYTES(N NUMBER) RETURN BLOB IS
    r BLOB;
  BEGIN
    DBMS_LOB.CREATETEMPORARY(r, TRUE);
    FOR i IN 1 .. N LOOP DBMS_LOB.WRITEAPPEND(r, 4, HEXTORAW('00010203')); END LOOP;
    RETURN r;
  END;
  FUNCTION WIDE_TEXT(N NUMBER) RETURN VARCHAR2 IS
  BEGIN
    RETURN RPAD('x', N, 'x');
  END;
  PROCEDURE PUT_BODY(BODY BLOB) IS
  BEGIN
    INSERT INTO PELK_E2E_SIZES (WHAT, BYTES) VALUES ('body', DBMS_LOB.GETLENGTH(BODY));
  END;
  PROCEDURE PUT_TEXT(T CLOB) IS
  BEGIN
    INSERT INTO PELK_E2E_SIZES (WHAT, BYTES) VALUES ('text', DBMS_LOB.GETLENGTH(T));
  END;
  PROCEDURE BUMP(N IN OUT NUMBER) IS
  BEGIN
    N := N + 1;
    PELK_VARIABLES.SET_CONFIG('response.headers', '[{"X-Bumped":"' || TO_CHAR(N) || '"}]');
  END;
  FUNCTION CAN_TOUCH(OP VARCHAR2) RETURN VARCHAR2 IS
  BEGIN
    -- The request's own method, stored before the statement.
    IF DBMS_LOB.SUBSTR(PELK_VARIABLES.GET_CONFIG('request.method'), 10, 1) = 'DELETE' THEN RETURN 'N'; END IF;
    RETURN 'Y';
  END;
END PELK_E2E;"""

TABLES = [
    "CREATE TABLE PELK_E2E_SIZES (WHAT VARCHAR2(10), BYTES NUMBER)",
    "CREATE TABLE PELK_E2E_ITEMS (ID NUMBER PRIMARY KEY, NAME VARCHAR2(50), WIDE NVARCHAR2(50), CREATED DATE, "
    "STAMP TIMESTAMP(6) WITH TIME ZONE, AMOUNT NUMBER(30,10), CODE VARCHAR2(20))",
    "CREATE INDEX PELK_E2E_ITEMS_CREATED ON PELK_E2E_ITEMS (CREATED)",
]
DROPS = ["DROP PACKAGE PELK_E2E", "DROP TABLE PELK_E2E_SIZES PURGE", "DROP TABLE PELK_E2E_ITEMS PURGE"]


def drop_all(conn):
    for sql in DROPS:
        try:
            conn.execute(sql)
        except Exception:  # noqa: BLE001 (absent on a first run)
            pass


@pytest.fixture(scope="module")
def server():
    s = real_server("oracle", "PELK_TEST_ORACLE")
    conn = s.connect()
    drop_all(conn)
    for sql in TABLES + [PACKAGE_HEAD, BODY]:
        conn.execute(sql)
    yield s, conn
    drop_all(conn)
    conn.close()


@pytest.fixture
def ora(gateway, server):
    s, conn = server
    conn.execute("DELETE FROM PELK_E2E_ITEMS")
    conn.execute("DELETE FROM PELK_E2E_SIZES")
    ds = s.datasource("ora", "PELK_E2E", dmlValidation={"PELK_E2E_ITEMS": "PELK_E2E.CAN_TOUCH"})
    return gateway(make_config([ds]))


def rows(r):
    assert r.status_code == 200, r.text
    return [json.loads(line) for line in r.text.splitlines()]


def test_lob_and_long_text_results_come_back_whole(ora):
    r = requests.get(ora.url("/pelk/ora/rpc/long_text"), params={"n": "20000"})
    assert r.status_code == 200, r.text[:200]
    assert r.json() == "0123456789" * 20000
    r = requests.get(ora.url("/pelk/ora/rpc/long_bytes"), params={"n": "50000"})
    assert r.status_code == 200
    assert r.content == b"\x00\x01\x02\x03" * 50000
    # PL/SQL returns up to 32 767 bytes of VARCHAR2.
    r = requests.get(ora.url("/pelk/ora/rpc/wide_text"), params={"n": "32767"})
    assert r.status_code == 200, r.text[:200]
    assert r.json() == "x" * 32767


def test_long_bodies_reach_lob_parameters(ora, server):
    _, conn = server
    body = bytes(range(256)) * 400  # 102 400 bytes
    r = requests.post(ora.url("/pelk/ora/rpc/put_body"), data=body, headers={"Content-Type": "application/octet-stream"})
    assert r.status_code == 200, r.text
    text = "\u00e9\u20ac" * 30000
    r = requests.post(ora.url("/pelk/ora/rpc/put_text"), data=text.encode(), headers={"Content-Type": "text/plain"})
    assert r.status_code == 200, r.text
    assert sorted(conn.rows("SELECT WHAT, BYTES FROM PELK_E2E_SIZES")) == [["body", "102400"], ["text", "60000"]]


def test_in_out_arguments_are_bound_both_ways(ora):
    r = requests.get(ora.url("/pelk/ora/rpc/bump"), params={"n": "41"})
    assert r.status_code == 200, r.text
    assert r.headers["X-Bumped"] == "42"


def test_rows_dates_and_numbers_in_their_columns_types(ora, server):
    _, conn = server
    url = ora.url("/pelk/ora/dml/PELK_E2E_ITEMS")
    # Several rows: one INSERT each, as Oracle before 23ai takes them.
    r = requests.post(url, data=json.dumps([
        {"ID": 1, "NAME": "a", "WIDE": "\u00fc", "CREATED": "2024-03-01", "STAMP": "2024-03-01T10:00:00+03:00",
         "AMOUNT": 12345678901234.56789, "CODE": "A1"},
        {"ID": 2, "CREATED": None, "AMOUNT": 1, "CODE": "7"},
        {"ID": 3, "NAME": "c"},
    ]), headers={"Content-Type": "application/json", "Prefer": "return=minimal"})
    assert r.status_code == 201, r.text
    assert r.json() == {"affected_rows": 3}
    got = conn.rows("SELECT ID, TO_CHAR(CREATED, 'YYYY-MM-DD HH24:MI:SS'), "
                    "TO_CHAR(SYS_EXTRACT_UTC(STAMP), 'YYYY-MM-DD HH24:MI:SS'), TO_CHAR(AMOUNT, 'TM9'), WIDE "
                    "FROM PELK_E2E_ITEMS ORDER BY ID")
    # The offset is kept: 10:00 at +03:00 is 07:00 UTC.
    assert got[0] == ["1", "2024-03-01 00:00:00", "2024-03-01 07:00:00", "12345678901234.56789", "\u00fc"]
    assert got[1][:2] == ["2", None]
    # A date compared with a DATE column, numbers in a list with a text column.
    assert [x["ID"] for x in rows(requests.get(url, params={"CREATED": "eq.2024-03-01"}))] == [1]
    assert [x["ID"] for x in rows(requests.get(url, params={"CODE": "in.(7,8)"}))] == [2]
    got = rows(requests.get(url, params={"ID": "eq.1", "select": "AMOUNT"}))
    assert decimal.Decimal(str(got[0]["AMOUNT"])) == decimal.Decimal("12345678901234.56789")
    # The validation function reads the request's own method.
    r = requests.delete(url, params={"ID": "eq.3"})
    assert r.status_code == 400, r.text
    assert r.json()["code"] == "PELK016"


def test_a_second_start_leaves_the_shared_objects_alone(ora, gateway, server):
    s, conn = server
    sql = ("SELECT OBJECT_TYPE, TO_CHAR(LAST_DDL_TIME, 'YYYY-MM-DD HH24:MI:SS') FROM USER_OBJECTS "
           "WHERE OBJECT_NAME IN ('PELK_VARIABLES', 'PELK_FILES') ORDER BY OBJECT_TYPE")
    before = conn.rows(sql)
    assert [t for t, _ in before] == ["PACKAGE", "PACKAGE BODY", "TABLE"]
    gateway(make_config([s.datasource("ora2", "PELK_E2E")]))
    assert conn.rows(sql) == before
