"""A "ydb" datasource in a build without a YDB client stops start-up."""
import json
import subprocess

from conftest import PELK_BIN, make_config, sqlite_ds


def test_ydb_datasource_stops_startup(tmp_path, shop_db):
    ydb = {"name": "orders", "dbType": "YDB", "host": "127.0.0.1", "port": 2136, "dbName": "/local",
           "parsingSchema": "unused", "minCons": 1, "maxCons": 2, "dmlEnabled": True,
           "login": "reader", "password": "s3cret-pw"}
    cfg = make_config([sqlite_ds("shop", shop_db), ydb])
    (tmp_path / "config.json").write_text(json.dumps(cfg))
    p = subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=20)
    assert p.returncode == 1, p.stdout
    lines = [l for l in p.stdout.splitlines() if "error connect to datasource" in l]
    assert len(lines) == 1, p.stdout
    assert "error connect to datasource [id = 2, name = orders]" in lines[0]
    assert "this build has no YDB client" in lines[0]
    assert "s3cret-pw" not in p.stdout + p.stderr
