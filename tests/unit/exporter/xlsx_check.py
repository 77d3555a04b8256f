"""Opens every workbook of an export archive with openpyxl and prints what a
spreadsheet user would see, as one JSON document, for the C++ test to check.

usage: xlsx_check.py ARCHIVE [--count]
--count reads each workbook in read-only mode and reports only row counts.
"""
import datetime
import io
import json
import sys
import zipfile

import openpyxl


def cell_json(c):
    v = c.value
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
        v = v.isoformat()
    return {"v": v, "t": c.data_type, "f": c.number_format}


def main():
    path = sys.argv[1]
    count_only = "--count" in sys.argv[2:]
    out = []
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        for name in z.namelist():
            data = io.BytesIO(z.read(name))
            if count_only:
                wb = openpyxl.load_workbook(data, read_only=True)
                ws = wb.worksheets[0]
                ws.reset_dimensions()
                n = sum(1 for _ in ws.iter_rows(values_only=True))
                out.append({"name": name, "sheets": wb.sheetnames, "rows": n})
                wb.close()
                continue
            wb = openpyxl.load_workbook(data)
            ws = wb.worksheets[0]
            out.append({
                "name": name,
                "sheets": wb.sheetnames,
                "rows": [[cell_json(c) for c in row] for row in ws.iter_rows()],
                "tables": {t.name: t.ref for t in ws.tables.values()},
                "widths": [ws.column_dimensions[k].width for k in sorted(ws.column_dimensions)],
            })
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
