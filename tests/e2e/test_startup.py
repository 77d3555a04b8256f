"""The process entry: options, start-up failures, logging set-up and graceful stop."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import PELK_BIN, Gateway, free_port, make_config, sqlite_ds

BANNER = re.compile(r"^NORVANE\.VOR Version: 6\.6\.1\.3 \(Build: \d\d\.\d\d\.\d{4}_\d\d:\d\d:\d\d\)\n\n")


def run(args, cwd, timeout=20):
    return subprocess.run([PELK_BIN, *args], cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("flag", ["-v", "--v", "-version", "--version"])
def test_version_flag_prints_banner_without_config(tmp_path, flag):
    p = run([flag], tmp_path)
    assert p.returncode == 0
    assert BANNER.match(p.stdout) and p.stdout.endswith("\n\n")


def test_help_and_unknown_option(tmp_path):
    p = run(["-h"], tmp_path)
    assert p.returncode == 0 and "-version" in p.stderr
    p = run(["-bogus"], tmp_path)
    assert p.returncode == 2 and "-bogus" in p.stderr and "-version" in p.stderr


@pytest.mark.parametrize(
    "config,message",
    [
        (None, "error read config"),
        ("{not json", "error read config"),
        ('{"app": {"port": "1"}}', "no datasources were found in the config.json file"),
        ('{"app": {"errorMode": "full"}, "datasources": []}', 'invalid app.errorMode "full": must be "medium" or "hidden"'),
        ('{"datasources": [{"name": "a", "dbType": "sqlite", "host": "x", "port": "5"}]}', "port"),
        ('{"datasources": []}', "no datasources available"),
        ('{"app": {"cors": {"allowOrigins": ["*"], "allowCredentials": true}}, "datasources": []}',
         'app.cors.allowCredentials cannot be true when app.cors.allowOrigins is "*"'),
    ],
)
def test_bad_configuration_exits_1(tmp_path, config, message):
    if config is not None:
        (tmp_path / "config.json").write_text(config)
    p = run([], tmp_path)
    assert p.returncode == 1, p.stdout
    assert BANNER.match(p.stdout)
    assert message in p.stdout


def test_unreachable_datasource_names_its_position(tmp_path, shop_db):
    cfg = make_config([sqlite_ds("ok", shop_db), sqlite_ds("broken", str(tmp_path / "no" / "such" / "dir.db"))])
    (tmp_path / "config.json").write_text(json.dumps(cfg))
    p = run([], tmp_path)
    assert p.returncode == 1
    assert "error connect to datasource [id = 2, name = broken]" in p.stdout


def test_port_in_use_is_a_failure(tmp_path, shop_db):
    with socket.socket(socket.AF_INET6) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.bind(("::", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        cfg = make_config([sqlite_ds("shop", shop_db)], port=port)
        (tmp_path / "config.json").write_text(json.dumps(cfg))
        p = run([], tmp_path)
    assert p.returncode == 1
    assert "server error" in p.stdout


def test_debug_logging_and_graceful_stop(tmp_path, shop_db):
    gw = Gateway(str(tmp_path), make_config([sqlite_ds("shop", shop_db)], debug=True)).wait_ready()
    out = gw.output()
    assert "[DEBUG]" in out and "[id = 1, name = shop] has been successfully connected" in out
    assert "Debug: true" in out
    assert "SQLite does not support stored procedures/functions" in out
    assert gw.stop(signal.SIGINT) == 0
    out = gw.output()
    assert "shutdown started signal=interrupt" in out and "shutdown complete signal=interrupt" in out


def test_info_level_hides_debug(tmp_path, shop_db):
    gw = Gateway(str(tmp_path), make_config([sqlite_ds("shop", shop_db)])).wait_ready()
    assert gw.stop() == 0
    out = gw.output()
    assert "Debug: false" in out and "successfully connected" not in out
    assert "shutdown complete signal=terminated" in out
    assert "\x1b[32m" in out  # coloured on standard output


@pytest.mark.parametrize("fmt", ["JSON", "plain"])
def test_log_file_formats(tmp_path, shop_db, fmt):
    log = tmp_path / "pelk.log"
    gw = Gateway(str(tmp_path), make_config([sqlite_ds("shop", shop_db)], logFile=str(log), format=fmt)).wait_ready()
    requests.post(gw.url("/pelk/shop/graphql/t"))
    assert gw.stop() == 0
    lines = log.read_text().splitlines()
    assert lines, "log file is empty"
    if fmt == "JSON":
        records = [json.loads(line) for line in lines]
        assert any(r["msg"] == "unhandled error" and r["level"] == "ERROR" and r["error"] == "GRAPHQL NOT ENABLED"
                   for r in records)
    else:
        assert any(re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ERROR\] unhandled error error=GRAPHQL NOT ENABLED$", l)
                   for l in lines)
        assert "\x1b" not in log.read_text()
    # nothing but the banner went to standard output after the switch
    assert "unhandled error" not in gw.output()


def test_sigterm_waits_for_running_request(tmp_path):
    import sqlite3

    path = str(tmp_path / "big.db")
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE n (i INTEGER)")
    con.executemany("INSERT INTO n VALUES (?)", ((i,) for i in range(300000)))
    con.commit()
    con.close()
    gw = Gateway(str(tmp_path), make_config([sqlite_ds("big", path)])).wait_ready()
    result = {}

    def slow_client():
        with requests.get(gw.url("/pelk/big/dml/n"), stream=True) as r:
            n = 0
            for line in r.iter_lines():
                if line:
                    n += 1
                if n == 1:
                    time.sleep(0.5)
            result["rows"] = n

    t = threading.Thread(target=slow_client)
    t.start()
    time.sleep(0.3)
    gw.proc.send_signal(signal.SIGTERM)
    t.join(30)
    assert gw.proc.wait(30) == 0, (result, t.is_alive(), gw.output())
    assert result.get("rows") == 300000
    assert "shutdown complete" in gw.output()
