"""The fake YDB server program (built by CMake) for end-to-end tests."""
import json
import os
import subprocess

from conftest import ROOT

YDB_FAKE_BIN = os.environ.get("YDB_FAKE_BIN", os.path.join(ROOT, "build", "ydb_fake_server"))


class FakeYdb:
    """One fake YDB server process; `statements()` reads what it was sent."""

    def __init__(self, workdir, config):
        self.config_path = os.path.join(workdir, "ydb.json")
        self.log_path = os.path.join(workdir, "ydb-statements.log")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen([YDB_FAKE_BIN, self.config_path, self.log_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError(f"fake YDB server did not start: {line!r}")
        self.host, self.port = line.split()[1].rsplit(":", 1)

    def statements(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def ydb_ds(name, fake, **extra):
    ds = {"name": name, "dbType": "ydb", "host": fake.host, "port": int(fake.port), "dbName": "local",
          "parsingSchema": "unused", "minCons": 1, "maxCons": 2, "dmlEnabled": True,
          "runtimeOptions": {"unsecure": "true"}}
    ds.update(extra)
    return ds
