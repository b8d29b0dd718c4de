"""Reads the exporters' files with Debian's own readers and prints what they found as JSON.

  xlsx PATH OUT   openpyxl's view of every sheet, plus the package entries and drawings via zipfile
  csv PATH OUT    the records Python's csv module reads
  sql SCRIPT OUT  loads the script with the sqlite3 program, then every table's rows
  json PATH OUT   the document as Python's json module reads it
"""
import csv
import json
import re
import sqlite3
import subprocess
import sys
import tempfile
import zipfile


def xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    sheets = []
    for ws in wb.worksheets:
        rows = [[c if c is not None else "" for c in r] for r in ws.iter_rows(values_only=True)]
        heights = {str(k): d.height for k, d in ws.row_dimensions.items() if d.height is not None}
        sheets.append({"name": ws.title, "rows": rows, "heights": heights})
    with zipfile.ZipFile(path) as z:
        entries = [{"name": i.filename, "method": i.compress_type, "date": list(i.date_time), "extra": i.extra.hex()} for i in z.infolist()]
        drawings = {}
        for i in z.infolist():
            if re.match(r"xl/drawings/drawing\d+\.xml$", i.filename):
                x = z.read(i).decode()
                drawings[i.filename] = [[int(c), int(r), e] for c, r, e in
                                        re.findall(r"<xdr:col>(\d+)</xdr:col>.*?<xdr:row>(\d+)</xdr:row>.*?r:embed=\"([^\"]+)\"", x)]
        media = {i.filename: len(z.read(i)) for i in z.infolist() if i.filename.startswith("xl/media/")}
    return {"sheets": sheets, "entries": entries, "drawings": drawings, "media": media}


def read_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        return list(csv.reader(f))


def sql(script):
    with tempfile.TemporaryDirectory() as d:
        db = d + "/t.db"
        with open(script, "rb") as f:
            subprocess.run(["sqlite3", "-bail", db], stdin=f, check=True)
        c = sqlite3.connect(db)
        out = {}
        for (name,) in c.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"):
            cur = c.execute('SELECT * FROM "%s"' % name.replace('"', '""'))
            out[name] = {"columns": [d[0] for d in cur.description], "rows": [list(r) for r in cur.fetchall()]}
        return out


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    kind, path, out = sys.argv[1:4]
    result = {"xlsx": xlsx, "csv": read_csv, "sql": sql, "json": read_json}[kind](path)
    with open(out, "w") as f:
        json.dump(result, f, ensure_ascii=False)


main()
