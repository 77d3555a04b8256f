"""XLSX downloads from the DML endpoint, opened with a real reader (openpyxl)."""
import io
import sqlite3
import zipfile

import openpyxl
import pytest
import requests

from conftest import make_config, sqlite_ds


@pytest.fixture
def typed(gateway, tmp_path):
    path = str(tmp_path / "typed.db")
    con = sqlite3.connect(path)
    con.executescript(
        """
        CREATE TABLE sales (id INTEGER, amount REAL, title TEXT, sold DATE, stamp DATETIME, note TEXT, loose);
        INSERT INTO sales VALUES (1, 12.5, 'first', '2024-01-02', '2024-01-02 03:04:05', 'two
lines', 7);
        INSERT INTO sales VALUES (2, NULL, 'ctrl' || char(1) || 'x', '2024-02-29', NULL, NULL, 'text');
        INSERT INTO sales VALUES (3, -0.25, 'Äpfel <&>', NULL, '2024-12-31 23:59:59', '', 2.5);
        """
    )
    con.commit()
    con.close()
    return gateway(make_config([sqlite_ds("shop", path)]))


def download(gw, query=""):
    r = requests.get(gw.url("/pelk/shop/dml/sales?order=id" + query), headers={"X-Format": "xlsx"})
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/zip"
    assert r.headers["Content-Disposition"] == 'attachment; filename="export_sales.zip"'
    return zipfile.ZipFile(io.BytesIO(r.content))


def test_workbook_content_and_types(typed):
    archive = download(typed)
    assert archive.namelist() == ["sales.xlsx"]
    wb = openpyxl.load_workbook(io.BytesIO(archive.read("sales.xlsx")))
    assert wb.sheetnames == ["New Sheet"]
    ws = wb["New Sheet"]
    rows = [[c.value for c in row] for row in ws.iter_rows(min_row=1, max_row=4, max_col=7)]
    assert rows[0] == ["id", "amount", "title", "sold", "stamp", "note", "loose"]
    assert rows[1][:3] == [1, 12.5, "first"]
    assert rows[1][5] == "two\nlines"
    assert rows[3][2] == "Äpfel <&>"
    # a character outside the XML range does not break the workbook
    assert rows[2][2].startswith("ctrl") and rows[2][2].endswith("x")
    # SQLite keeps dates as text, and text stays text
    assert ws.cell(row=2, column=4).value == "2024-01-02"
    # nulls are empty cells; numbers in an untyped column stay numbers
    assert ws.cell(row=3, column=2).value is None
    assert ws.cell(row=2, column=7).value == 7 and ws.cell(row=4, column=7).value == 2.5
    assert ws.cell(row=3, column=7).value == "text"
    tables = list(ws.tables.values())
    assert len(tables) == 1 and tables[0].ref.startswith("A1:G")


def test_empty_result_gives_a_header_only_workbook(typed):
    archive = download(typed, "&id=eq.999")
    ws = openpyxl.load_workbook(io.BytesIO(archive.read("sales.xlsx")))["New Sheet"]
    assert [c.value for c in ws[1]][:3] == ["id", "amount", "title"]
    assert ws.cell(row=2, column=1).value is None


def test_bad_filter_answers_before_any_download_header(typed):
    r = requests.get(typed.url("/pelk/shop/dml/sales?id=bad.1"), headers={"X-Format": "xlsx"})
    assert r.status_code == 400 and "Content-Disposition" not in r.headers
