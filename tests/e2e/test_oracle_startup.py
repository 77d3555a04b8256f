"""An Oracle datasource at start-up.

Oracle's ODBC driver is not installed here, so unixODBC cannot load it: the
start stops as it would on a machine where the operator has not registered
the driver, and the message names the driver that was asked for.
"""
import json
import subprocess

from conftest import PELK_BIN, free_port, make_config, sqlite_ds


def oracle_ds(name, **extra):
    ds = {"name": name, "dbType": "oracle", "host": "127.0.0.1", "port": free_port(), "login": "app",
          "password": "s3;cr}t", "dbName": "FREEPDB1", "parsingSchema": "api", "minCons": 1, "maxCons": 2}
    ds.update(extra)
    return ds


def start(tmp_path, datasources):
    (tmp_path / "config.json").write_text(json.dumps(make_config(datasources)))
    return subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=60)


def test_a_missing_driver_stops_the_start(tmp_path):
    p = start(tmp_path, [sqlite_ds("lite", str(tmp_path / "lite.db")), oracle_ds("ora")])
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 2, name = ora]" in p.stdout
    assert 'the ODBC driver "Oracle 23 ODBC driver"' in p.stdout
    assert "no adapter" not in p.stdout
    assert "s3;cr}t" not in p.stdout


def test_the_driver_option_names_another_driver(tmp_path):
    p = start(tmp_path, [oracle_ds("ora", runtimeOptions={"odbcDriver": "Oracle 19 ODBC driver"})])
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 1, name = ora]" in p.stdout
    assert 'the ODBC driver "Oracle 19 ODBC driver"' in p.stdout
