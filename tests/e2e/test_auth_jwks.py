"""Keys from a JWKS URL over HTTPS, served by a local server with a
certificate of a test CA: the fetch at start, key rotation under a new key
id, the limit on refetches, and refreshes that fail."""
import time

import pytest
import requests

from conftest import make_config, sqlite_ds
from jwt_support import CertAuthority, JwksServer, bearer, challenge, claims, mint, with_kid


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return CertAuthority(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture(scope="module")
def minted():
    """Keys k1 and k2 and a token signed by each, under its own key id."""
    out = mint({"keys": {"k1": {"alg": "RS256"}, "k2": {"alg": "ES256"}},
                "tokens": [{"key": "k1", "alg": "RS256", "kid": "k1", "claims": claims()},
                           {"key": "k2", "alg": "ES256", "kid": "k2", "claims": claims()}]})
    return {"jwk1": with_kid(out["keys"]["k1"]["jwk"], "k1"), "jwk2": with_kid(out["keys"]["k2"]["jwk"], "k2"),
            "t1": out["tokens"][0], "t2": out["tokens"][1]}


@pytest.fixture
def jwks(ca, minted):
    server = JwksServer(ca)
    server.serve(minted["jwk1"])
    yield server
    server.stop()


def start(gateway, shop_db, jwt, wait=True):
    config = make_config([sqlite_ds("shop", shop_db)])
    config["app"]["jwt"] = jwt
    return gateway(config, wait=wait)


def call(gw, token):
    return requests.get(gw.url("/pelk/shop/dml/items?select=id"), headers=bearer(token))


def test_rotation_under_a_new_key_id(gateway, shop_db, ca, jwks, minted):
    gw = start(gateway, shop_db, {"jwksUrl": jwks.url, "caFile": ca.ca_cert})
    assert jwks.count() == 1
    assert call(gw, minted["t1"]).status_code == 200
    jwks.serve(minted["jwk2"])
    # An unknown key id makes the gateway fetch the keys again, at once.
    assert call(gw, minted["t2"]).status_code == 200
    assert jwks.count() == 2
    # k1 left the document: its token, verified before, is refused now, and
    # the unknown id fetches nothing more within 30 s.
    r = call(gw, minted["t1"])
    assert r.status_code == 401
    assert challenge(r) == 'Bearer error="invalid_token", error_description="unknown key id"'
    assert jwks.count() == 2
    assert call(gw, minted["t2"]).status_code == 200


def test_unknown_key_id_before_the_rotation(gateway, shop_db, ca, jwks, minted):
    gw = start(gateway, shop_db, {"jwksUrl": jwks.url, "caFile": ca.ca_cert})
    assert call(gw, minted["t2"]).status_code == 401
    assert jwks.count() == 2
    jwks.serve(minted["jwk1"], minted["jwk2"])
    # Tokens naming made-up ids cannot make it fetch again and again.
    for _ in range(3):
        assert call(gw, minted["t2"]).status_code == 401
    assert jwks.count() == 2


def test_periodic_refresh_and_a_failing_one(gateway, shop_db, ca, jwks, minted):
    gw = start(gateway, shop_db, {"jwksUrl": jwks.url, "caFile": ca.ca_cert, "jwksRefreshInterval": 1})
    # The first unknown id spends the refetch allowance...
    assert call(gw, minted["t2"]).status_code == 401
    jwks.serve(minted["jwk1"], minted["jwk2"])
    # ...so k2 comes with the next periodic refresh.
    deadline = time.time() + 10
    while call(gw, minted["t2"]).status_code != 200:
        assert time.time() < deadline, gw.output()
        time.sleep(0.2)
    jwks.fail()
    fetches = jwks.count()
    while jwks.count() < fetches + 2:
        assert time.time() < deadline + 10
        time.sleep(0.2)
    assert call(gw, minted["t1"]).status_code == 200
    assert call(gw, minted["t2"]).status_code == 200
    assert "JWKS refresh failed, keeping the keys there were" in gw.output()


@pytest.mark.parametrize("case", ["server down", "untrusted certificate", "no usable key"])
def test_a_failed_first_fetch_stops_the_start(gateway, shop_db, ca, jwks, case):
    jwt = {"jwksUrl": jwks.url, "caFile": ca.ca_cert}
    if case == "server down":
        jwks.fail()
    elif case == "untrusted certificate":
        del jwt["caFile"]  # the system's roots do not know the test CA
    else:
        jwks.serve()
    gw = start(gateway, shop_db, jwt, wait=False)
    assert gw.proc.wait(30) == 1
    out = gw.output()
    assert "error init token verification" in out
    assert {"server down": f"fetch JWKS from {jwks.url}: HTTP status 500",
            "untrusted certificate": f"fetch JWKS from {jwks.url}: SSL certificate problem",
            "no usable key": f"read JWKS from {jwks.url}: no usable key"}[case] in out
