"""Fixtures that run the real pelk binary against real databases over HTTP."""
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time

import pytest
import requests

from pg_support import PG_SERVER, SCHEMA_SQL, psql, read_env

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PELK_BIN = os.environ.get("PELK_BIN", os.path.join(ROOT, "build", "pelk"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    """One pelk process in its own working directory."""

    def __init__(self, workdir, config, env=None, nofile=None):
        self.workdir = workdir
        self.port = int(config["app"]["port"])
        self.base = f"http://{config['app'].get('host') or '127.0.0.1'}:{self.port}"
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(config, f)
        self.log_path = os.path.join(workdir, "stdout.log")
        self.log = open(self.log_path, "wb")
        # `nofile`: the process's descriptor limit, soft and hard alike.
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
        self.proc = subprocess.Popen([PELK_BIN], cwd=workdir, stdout=self.log, stderr=subprocess.STDOUT,
                                     env={**os.environ, **(env or {})}, preexec_fn=limit)

    def wait_ready(self, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"pelk exited with {self.proc.returncode}:\n{self.output()}")
            try:
                requests.get(self.base + "/status", timeout=1)
                return self
            except requests.ConnectionError:
                time.sleep(0.05)
        raise RuntimeError("pelk did not start:\n" + self.output())

    def url(self, path):
        return self.base + path

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def sqlite_ds(name, path, **extra):
    ds = {"name": name, "dbType": "sqlite", "host": path, "minCons": 1, "maxCons": 4, "dmlEnabled": True}
    ds.update(extra)
    return ds


def make_config(datasources, error_mode="medium", debug=False, port=None, admin_port=None, **logging):
    app = {"port": str(port or free_port()), "debug": debug, "errorMode": error_mode}
    if admin_port:
        app["adminPort"] = str(admin_port)
    return {
        "app": app,
        "logging": {"logFile": logging.get("logFile", ""), "format": logging.get("format", "plain")},
        "datasources": datasources,
    }


@pytest.fixture
def gateway(tmp_path):
    """Starts pelk with a config; stops every started gateway after the test."""
    started = []

    def start(config, wait=True, env=None, nofile=None):
        gw = Gateway(str(tmp_path), config, env, nofile)
        started.append(gw)
        return gw.wait_ready() if wait else gw

    yield start
    for gw in started:
        gw.stop()


@pytest.fixture
def own_pg():
    """A PostgreSQL of this test alone, so stopping it disturbs nobody else."""
    if not os.path.exists("/usr/lib/postgresql/15/bin/initdb"):
        pytest.skip("PostgreSQL 15 server binaries are not installed")
    # Directly under /tmp: the server's unprivileged owner must reach it.
    d = tempfile.mkdtemp(prefix="pelk-e2e-pg-")
    subprocess.run([PG_SERVER, "start", d], check=True, capture_output=True)
    env = read_env(os.path.join(d, "env"))
    psql(env, env["PELK_PG_DB"], file=SCHEMA_SQL)
    yield d, env
    subprocess.run([PG_SERVER, "stop", d], capture_output=True)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def shop_db(tmp_path):
    """A small SQLite file with typed tables."""
    path = str(tmp_path / "shop.db")
    con = sqlite3.connect(path)
    con.executescript(
        """
        CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER, added DATE, note TEXT);
        INSERT INTO items VALUES (1, 'apple', 1.5, 10, '2024-01-02', NULL);
        INSERT INTO items VALUES (2, 'pear <b>', 2.25, 0, '2024-02-03', 'ripe & sweet');
        INSERT INTO items VALUES (3, 'Äpfel', 3.0, 5, '2024-03-04', 'line1
line2');
        """
    )
    con.commit()
    con.close()
    return path
