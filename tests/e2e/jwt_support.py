"""Bearer tokens for the end-to-end tests: keys and tokens minted by the "jose"
package (an independent JOSE implementation, installed by scripts/setup), a
test certificate authority made with the openssl command, and a JWKS document
served over HTTPS by a small local server."""
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time

MINTER_SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jose_minter", "mint.mjs")
MINTER_MODULES = os.path.join(os.environ.get("PELK_CACHE_DIR") or os.path.expanduser("~/.cache/pelk"),
                              "jose-minter", "node_modules")


def mint(request):
    """Runs jose_minter/mint.mjs on one request (see the script for its form)."""
    assert os.path.isdir(os.path.join(MINTER_MODULES, "jose")), \
        f"no jose package under {MINTER_MODULES}: scripts/setup installs it"
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(MINTER_SRC, d)
        os.symlink(MINTER_MODULES, os.path.join(d, "node_modules"))
        out = subprocess.run(["node", os.path.join(d, "mint.mjs")], input=json.dumps(request),
                             capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def now():
    return int(time.time())


def claims(**extra):
    """Claims of a token valid for an hour, with `extra` on top."""
    c = {"sub": "user-1", "role": "clerk", "iat": now(), "exp": now() + 3600}
    c.update(extra)
    return c


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def swap_payload(token, payload):
    """The token with another payload under its own signature, as an attacker would forge it."""
    header, _, signature = token.split(".")
    return ".".join([header, b64url(json.dumps(payload).encode()), signature])


def bearer(token):
    return {"Authorization": "Bearer " + token}


def challenge(response):
    return response.headers.get("WWW-Authenticate")


class CertAuthority:
    """A certificate authority made at test time, and a server certificate it
    signed for 127.0.0.1 and localhost."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_cert = os.path.join(directory, "ca.pem")
        self.server_cert = os.path.join(directory, "server.pem")
        self.server_key = os.path.join(directory, "server.key")
        ca_key = os.path.join(directory, "ca.key")
        csr = os.path.join(directory, "server.csr")
        ext = os.path.join(directory, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
        run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca_cert,
            "-days", "2", "-subj", "/CN=pelk test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.server_key, "-out", csr,
            "-subj", "/CN=127.0.0.1")
        run("x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-out", self.server_cert, "-days", "2", "-extfile", ext)


class JwksServer:
    """Serves one JWKS document over HTTPS at /jwks.json; the document can be
    replaced, or the server made to answer 500, while it runs.  Counts fetches."""

    def __init__(self, ca):
        self.document = {"keys": []}
        self.failing = False
        self.fetches = 0
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with owner.lock:
                    owner.fetches += 1
                    failing, body = owner.failing, json.dumps(owner.document).encode()
                if self.path != "/jwks.json" or failing:
                    self.send_error(500 if failing else 404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ca.server_cert, ca.server_key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}/jwks.json"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, *jwks):
        with self.lock:
            self.document = {"keys": list(jwks)}

    def fail(self, failing=True):
        with self.lock:
            self.failing = failing

    def count(self):
        with self.lock:
            return self.fetches

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def with_kid(jwk, kid):
    return {**jwk, "kid": kid}
