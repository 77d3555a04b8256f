"""Bearer tokens checked at the gateway, with keys from a key file: every
algorithm family minted by an independent JOSE implementation, each way a
token is refused, anonymous callers, and the routes that need no token."""
import json

import pytest
import requests

from conftest import free_port, make_config, sqlite_ds
from jwt_support import b64url, bearer, challenge, claims, mint, now, swap_payload, with_kid

ISSUER = "https://idp.example"
AUDIENCE = "pelk-e2e"
SECRET = "an HMAC secret of sixty-four bytes, for HS256, HS384 and HS512!!"
ALGORITHMS = [("HS256", "hs"), ("HS384", "hs"), ("HS512", "hs"), ("RS256", "rsa"), ("RS384", "rsa"),
              ("RS512", "rsa"), ("PS256", "rsa"), ("PS384", "rsa"), ("PS512", "rsa"), ("ES256", "p256"),
              ("ES384", "p384"), ("EdDSA", "ed")]
KEYS = {"rsa": {"alg": "RS256"}, "p256": {"alg": "ES256"}, "p384": {"alg": "ES384"}, "ed": {"alg": "EdDSA"}}


def good(**extra):
    return claims(iss=ISSUER, aud=AUDIENCE, **extra)


@pytest.fixture(scope="module")
def minted():
    """Keys, and tokens by name: one per algorithm, then the refused ones."""
    named = [(f"valid {alg}", key, alg, None, good()) for alg, key in ALGORITHMS]
    named += [
        ("expired", "rsa", "RS256", None, good(exp=now() - 120)),
        ("not yet valid", "rsa", "RS256", None, good(nbf=now() + 600)),
        ("wrong issuer", "rsa", "RS256", None, claims(iss="https://other.example", aud=AUDIENCE)),
        ("wrong audience", "rsa", "RS256", None, claims(iss=ISSUER, aud="someone-else")),
        ("unknown key id", "rsa", "RS256", "no-such-key", good()),
        ("oversized", "rsa", "RS256", None, good(pad="x" * 9000)),
        ("anonymous role", "rsa", "RS256", None, good(role="anon")),
        ("auditor", "rsa", "RS256", None, good(role="auditor")),
    ]
    out = mint({"keys": KEYS, "secrets": {"hs": SECRET},
                "tokens": [{"key": k, "alg": a, "kid": kid or k, "claims": c} for _, k, a, kid, c in named],
                "unsigned": [{"claims": good()}]})
    tokens = {name: token for (name, *_), token in zip(named, out["tokens"])}
    tokens["tampered"] = swap_payload(tokens["valid RS256"], good(role="admin"))
    tokens["alg none"] = out["unsigned"][0]
    # The classic confusion: HS256 keyed with the RSA public key's PEM text,
    # which the gateway holds as a key file.
    pem = out["keys"]["rsa"]["pem"]
    confused = mint({"secrets": {"pem": pem}, "tokens": [{"key": "pem", "alg": "HS256", "claims": good()}]})
    tokens["HS256 with the public key"] = confused["tokens"][0]
    return {"keys": out["keys"], "tokens": tokens, "pem": pem}


@pytest.fixture
def jwks_file(tmp_path, minted):
    jwks = [with_kid(k["jwk"], name) for name, k in minted["keys"].items()]
    jwks.append({"kty": "oct", "kid": "hs", "k": b64url(SECRET.encode())})
    path = tmp_path / "keys.json"
    path.write_text(json.dumps({"keys": jwks}))
    return str(path)


def start(gateway, shop_db, key_file, error_mode="medium", **app):
    jwt = {"keyFile": key_file, "issuer": ISSUER, "audience": [AUDIENCE, "other"]}
    config = make_config([sqlite_ds("shop", shop_db),
                          sqlite_ds("public", shop_db, jwtRequired=False)], error_mode=error_mode)
    config["app"]["jwt"] = jwt
    config["app"].update(app)
    return gateway(config)


@pytest.fixture
def gw(gateway, shop_db, jwks_file):
    return start(gateway, shop_db, jwks_file)


def items(gw, ds="shop", **kwargs):
    return requests.get(gw.url(f"/pelk/{ds}/dml/items?select=id&order=id"), **kwargs)


@pytest.mark.parametrize("alg", [alg for alg, _ in ALGORITHMS])
def test_every_algorithm_family(gw, minted, alg):
    r = items(gw, headers=bearer(minted["tokens"][f"valid {alg}"]))
    assert r.status_code == 200, r.text
    assert [json.loads(line)["id"] for line in r.text.splitlines()] == [1, 2, 3]


@pytest.mark.parametrize("name,reason", [
    ("expired", "token expired"),
    ("not yet valid", "token not yet valid"),
    ("wrong issuer", "wrong issuer"),
    ("wrong audience", "wrong audience"),
    ("tampered", "invalid signature"),
    ("alg none", "token is not signed"),
    ("HS256 with the public key", "invalid signature"),
    ("unknown key id", "unknown key id"),
    ("oversized", "token too large"),
])
def test_refused_tokens(gw, minted, name, reason):
    r = items(gw, headers=bearer(minted["tokens"][name]))
    assert r.status_code == 401, r.text
    assert challenge(r) == f'Bearer error="invalid_token", error_description="{reason}"'
    assert r.json() == {"code": "071", "hint": "Send a valid, unexpired bearer token", "message": "Invalid token"}
    assert "bearer token refused" in gw.output() and reason in gw.output()
    assert minted["tokens"][name] not in gw.output(), "a token is never logged"


def test_missing_token(gw):
    r = items(gw)
    assert r.status_code == 401
    assert challenge(r) == "Bearer"
    assert r.json()["code"] == "070"


def test_anonymous_where_the_datasource_allows_it(gw, minted):
    assert items(gw, "public").status_code == 200
    # A token sent there is still checked.
    r = items(gw, "public", headers=bearer(minted["tokens"]["expired"]))
    assert r.status_code == 401
    assert items(gw, "public", headers=bearer(minted["tokens"]["valid ES256"])).status_code == 200


def test_routes_that_need_no_token_and_reloads_that_do(gw, minted):
    assert requests.get(gw.url("/status")).status_code == 200
    for path in ["/reload", "/pelk/public/reload"]:
        r = requests.get(gw.url(path))
        assert r.status_code == 401, path
        assert challenge(r) == "Bearer"
        assert requests.get(gw.url(path), headers=bearer(minted["tokens"]["valid EdDSA"])).status_code == 200


def test_preflights_and_the_admin_port_need_no_token(gateway, shop_db, jwks_file, minted):
    admin = free_port()
    gw = start(gateway, shop_db, jwks_file, adminPort=str(admin),
               cors={"allowOrigins": ["https://app.example"]})
    preflight = requests.options(gw.url("/pelk/shop/dml/items"), headers={
        "Origin": "https://app.example", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "authorization"})
    assert preflight.status_code == 204
    assert preflight.headers["Access-Control-Allow-Headers"] == "authorization"
    assert requests.get(f"http://127.0.0.1:{admin}/live").status_code == 200
    # A browser page can read why it was refused.
    r = items(gw, headers={"Origin": "https://app.example"})
    assert r.status_code == 401
    assert r.headers["Access-Control-Allow-Origin"] == "https://app.example"
    assert "Www-Authenticate" in r.headers["Access-Control-Expose-Headers"]


def test_hidden_error_mode_still_says_unauthorized(gateway, shop_db, jwks_file):
    gw = start(gateway, shop_db, jwks_file, error_mode="hidden")
    r = items(gw)
    assert (r.status_code, r.text, challenge(r)) == (401, '{"message":"Unauthorized"}\n', "Bearer")


def test_a_pem_public_key_refuses_the_algorithm_confusion(gateway, shop_db, tmp_path, minted):
    pem = tmp_path / "key.pem"
    pem.write_text(minted["pem"])
    gw = start(gateway, shop_db, str(pem))
    assert items(gw, headers=bearer(minted["tokens"]["valid PS384"])).status_code == 200
    r = items(gw, headers=bearer(minted["tokens"]["HS256 with the public key"]))
    assert r.status_code == 401
    assert challenge(r) == 'Bearer error="invalid_token", error_description="algorithm not allowed"'


@pytest.mark.parametrize("jwt,message", [
    ({"keyFile": "/nonexistent/keys.json"}, "app.jwt.keyFile: open /nonexistent/keys.json: No such file or directory"),
    ({"secret": "short"}, "app.jwt.secret is shorter than 32 bytes"),
    ({"secret": SECRET, "leeway": "30"}, "app.jwt.leeway: expected an integer, got a string"),
])
def test_settings_that_stop_the_start(gateway, shop_db, jwt, message):
    config = make_config([sqlite_ds("shop", shop_db)])
    config["app"]["jwt"] = jwt
    gw = gateway(config, wait=False)
    assert gw.proc.wait(15) == 1
    assert "error read config" in gw.output() and message in gw.output()
