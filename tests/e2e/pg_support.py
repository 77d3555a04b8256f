"""Access to the throwaway PostgreSQL server that scripts/test starts."""
import os
import subprocess
import uuid

import pytest

PSQL = "/usr/lib/postgresql/15/bin/psql"
SCHEMA_SQL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pg_schema.sql")
PG_SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "scripts", "pg-server")


def pg_env():
    keys = ["PELK_PG_HOST", "PELK_PG_PORT", "PELK_PG_USER", "PELK_PG_PASSWORD", "PELK_PG_DB"]
    if not all(os.environ.get(k) for k in keys):
        pytest.skip("no test PostgreSQL (scripts/test starts one and exports PELK_PG_*)")
    return {k: os.environ[k] for k in keys}


def psql(env, db, sql=None, file=None):
    args = [PSQL, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", env["PELK_PG_HOST"], "-p", env["PELK_PG_PORT"],
            "-U", env["PELK_PG_USER"], "-d", db, "-tA"]
    args += ["-f", file] if file else ["-c", sql]
    out = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "PGPASSWORD": env["PELK_PG_PASSWORD"]})
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return out.stdout.strip()


def fresh_database(env):
    """A new database with the e2e schema loaded, so tests never share state."""
    name = "e2e_" + uuid.uuid4().hex[:12]
    psql(env, env["PELK_PG_DB"], f"create database {name}")
    psql(env, name, file=SCHEMA_SQL)
    return name


def pg_ds(env, db, name="pg", **extra):
    ds = {
        "name": name, "dbType": "postgresql", "host": env["PELK_PG_HOST"], "port": int(env["PELK_PG_PORT"]),
        "login": env["PELK_PG_USER"], "password": env["PELK_PG_PASSWORD"], "dbName": db, "parsingSchema": "api",
        "minCons": 1, "maxCons": 4, "dmlEnabled": True, "runtimeOptions": {"search_path": "api"},
        "dmlValidation": {"guarded": "api.allow_read", "locked": "api.allow_nothing", "loud": "api.refuse_loudly"},
    }
    ds.update(extra)
    return ds


def read_env(path):
    """The PELK_PG_* values of a pg-server env file."""
    env = {}
    for line in open(path):
        if line.startswith("export "):
            k, v = line[len("export "):].strip().split("=", 1)
            env[k] = v.strip("'\"")
    return env
