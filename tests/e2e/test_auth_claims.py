"""The verified claims reach the database session as "request.jwt.claims":
read back by a PostgreSQL routine (current_setting), a Firebird routine (a
context variable) and the DML validation functions of both."""
import json

import pytest
import requests

from conftest import make_config
from fb_support import fb, fb_ds  # noqa: F401 (fixture)
from jwt_support import bearer, claims, mint
from pg_support import fresh_database, pg_ds, pg_env

SECRET = "the secret of the claims tests, thirty-two bytes or more"


@pytest.fixture(scope="module")
def tokens():
    named = {"clerk": claims(role="clerk", name="Zoë <admin>"), "guest": claims(role="guest")}
    out = mint({"secrets": {"s": SECRET},
                "tokens": [{"key": "s", "alg": "HS256", "claims": c} for c in named.values()]})
    return {name: (token, named[name]) for name, token in zip(named, out["tokens"])}


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


def with_jwt(datasource, required=False):
    config = make_config([datasource], error_mode="medium")
    config["app"]["jwt"] = {"secret": SECRET, "required": required}
    return config


def test_postgres_routine_reads_the_claims(gateway, pg, tokens):
    env, db = pg
    gw = gateway(with_jwt(pg_ds(env, db)))
    token, sent = tokens["clerk"]
    r = requests.get(gw.url("/pelk/pg/rpc/jwt_claims"), headers=bearer(token))
    assert r.status_code == 200, r.text
    assert r.json() == sent
    # Without a token the setting is empty, never an earlier caller's claims.
    for _ in range(4):
        r = requests.get(gw.url("/pelk/pg/rpc/jwt_claims"))
        assert (r.status_code, r.json()) == (200, None)
    # The raw header still travels too.
    r = requests.get(gw.url("/pelk/pg/rpc/request_info"), headers=bearer(token))
    assert r.json()["headers"]["Authorization"] == "Bearer " + token


def test_postgres_validation_function_reads_the_claims(gateway, pg, tokens):
    env, db = pg
    gw = gateway(with_jwt(pg_ds(env, db, dmlValidation={"claimed": "api.allow_clerks"})))
    url = gw.url("/pelk/pg/dml/claimed")
    r = requests.get(url, headers=bearer(tokens["clerk"][0]))
    assert r.status_code == 200, r.text
    assert json.loads(r.text) == {"id": 1, "note": "for clerks"}
    for headers in [bearer(tokens["guest"][0]), {}]:
        r = requests.get(url, headers=headers)
        assert r.status_code == 400
        assert r.json()["code"] == "016"


def test_without_token_checks_no_claims_pair(gateway, pg):
    env, db = pg
    gw = gateway(make_config([pg_ds(env, db)]))
    r = requests.get(gw.url("/pelk/pg/rpc/jwt_claims"), headers={"Authorization": "Bearer whatever"})
    assert (r.status_code, r.json()) == (200, None)


def test_firebird_routine_and_validation_read_the_claims(gateway, fb, tokens):  # noqa: F811 (fixture)
    env, db = fb
    gw = gateway(with_jwt(fb_ds(env, db, dmlValidation={"claimed": "API.ALLOW_CLERKS"})))
    token, sent = tokens["clerk"]
    r = requests.get(gw.url("/pelk/fb/rpc/jwt_claims"), headers=bearer(token))
    assert r.status_code == 200, r.text
    assert r.json() == sent
    r = requests.get(gw.url("/pelk/fb/rpc/jwt_claims"))
    assert (r.status_code, r.text) == (200, "")

    r = requests.get(gw.url("/pelk/fb/dml/CLAIMED"), headers=bearer(token))
    assert r.status_code == 200, r.text
    assert json.loads(r.text) == {"ID": 1}
    r = requests.get(gw.url("/pelk/fb/dml/claimed"), headers=bearer(tokens["guest"][0]))
    assert (r.status_code, r.json()["code"]) == (400, "016")
