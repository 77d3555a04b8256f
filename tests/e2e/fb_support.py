"""Access to the throwaway Firebird server that scripts/test starts."""
import os
import subprocess
import uuid

import pytest

from conftest import make_config

ISQL = "/usr/bin/isql-fb"
FB_SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "scripts", "fb-server")
SCHEMA_SQL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fb_schema.sql")
KEYS = ["PELK_FB_HOST", "PELK_FB_PORT", "PELK_FB_USER", "PELK_FB_PASSWORD", "PELK_FB_DB", "PELK_FB_DATA"]


def fb_env():
    if not all(os.environ.get(k) for k in KEYS):
        pytest.skip("no test Firebird (scripts/test starts one and exports PELK_FB_*)")
    return {k: os.environ[k] for k in KEYS}


def read_env(path):
    env = {}
    for line in open(path):
        if line.startswith("export "):
            k, v = line[len("export "):].strip().split("=", 1)
            env[k] = v
    return env


def target(env, db):
    return f"inet://{env['PELK_FB_HOST']}:{env['PELK_FB_PORT']}/{db}"


def isql(env, db, sql=None, file=None):
    """Runs SQL text or a file through isql; returns its output."""
    args = [ISQL, "-bail", "-q", "-user", env["PELK_FB_USER"], "-password", env["PELK_FB_PASSWORD"], target(env, db)]
    if file:
        args += ["-i", file]
    out = subprocess.run(args, input=sql, capture_output=True, text=True)
    if out.returncode != 0 or "Statement failed" in out.stderr:
        raise RuntimeError(out.stderr + out.stdout)
    return out.stdout


def scalar(env, db, sql):
    """The single value a one-column, one-row select prints."""
    out = isql(env, db, "set heading off;\n" + sql + ";\n")
    return out.strip()


def fresh_database(env):
    """A new database with the e2e schema loaded, so test modules never share state."""
    path = os.path.join(env["PELK_FB_DATA"], "e2e_" + uuid.uuid4().hex[:12] + ".fdb")
    subprocess.run([ISQL, "-q"], check=True, capture_output=True, text=True,
                   input=f"create database '{target(env, path)}' user '{env['PELK_FB_USER']}' "
                         f"password '{env['PELK_FB_PASSWORD']}' default character set UTF8;\n")
    subprocess.run(["/usr/bin/gfix", "-user", env["PELK_FB_USER"], "-password", env["PELK_FB_PASSWORD"],
                    "-write", "async", target(env, path)], check=True, capture_output=True)
    isql(env, path, file=SCHEMA_SQL)
    return path


def fb_ds(env, db, name="fb", **extra):
    ds = {
        "name": name, "dbType": "firebird", "host": env["PELK_FB_HOST"], "port": int(env["PELK_FB_PORT"]),
        "login": env["PELK_FB_USER"], "password": env["PELK_FB_PASSWORD"], "dbName": db, "parsingSchema": "api",
        "minCons": 1, "maxCons": 4, "dmlEnabled": True,
        "dmlValidation": {"guarded": "API.ALLOW_READ", "locked": "API.ALLOW_NOTHING", "loud": "API.REFUSE_LOUDLY"},
    }
    ds.update(extra)
    return ds


@pytest.fixture(scope="module")
def fb():
    """The test server's settings and a fresh database of this test module."""
    env = fb_env()
    return env, fresh_database(env)


@pytest.fixture
def full(gateway, fb):
    """A gateway in debug mode on the module's database, datasource "fb"."""
    env, db = fb
    return gateway(make_config([fb_ds(env, db)], debug=True))
