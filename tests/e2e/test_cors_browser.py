"""A real browser on another origin calls the gateway: headless Chromium loads
a page from a static server on one loopback port, the page calls pelk on
another port with fetch and writes what it got into itself, and the test
reads the page back with --dump-dom."""
import functools
import html
import http.server
import json
import os
import re
import shutil
import subprocess
import threading

import pytest

from conftest import make_config, sqlite_ds
from pg_support import fresh_database, pg_ds, pg_env

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]

# Each call writes {status, ...what the page could read} or {error}.  The RPC
# POST with a JSON body and the DML GET with Prefer need a preflight; the plain
# RPC GET does not, so only the answer's own headers decide whether the page
# may read it (the routine sets "Access-Control-Allow-Origin: *" itself).
PAGE = """<!doctype html>
<html><head><title>running</title></head><body><pre id="out"></pre>
<script>
const base = %(base)s;
const results = {};
async function call(name, url, init, read) {
  try {
    const r = await fetch(base + url, init);
    results[name] = Object.assign({status: r.status}, await read(r));
  } catch (e) {
    results[name] = {error: String(e)};
  }
}
const routine = async r => ({body: await r.json(), total: r.headers.get("X-Total-Count")});
(async () => {
  await call("rpc_post", "/pelk/pg/rpc/cors_probe",
             {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({n: 2})}, routine);
  await call("rpc_get", "/pelk/pg/rpc/cors_probe?n=1", {}, routine);
  await call("dml", "/pelk/shop/dml/items", {headers: {"Prefer": "return=representation"}},
             async r => ({rows: (await r.text()).trim().split("\\n").map(line => JSON.parse(line).name)}));
  await call("download", "/pelk/shop/dml/items", {headers: {"X-Format": "csv"}},
             async r => ({disposition: r.headers.get("Content-Disposition"), csv: (await r.text()).length > 0}));
  document.getElementById("out").textContent = JSON.stringify(results);
  document.title = "done";
})();
</script></body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def page_server(tmp_path):
    """Serves tmp_path/site on a loopback port: the page's own origin."""
    site = tmp_path / "site"
    site.mkdir()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield site, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture(scope="module")
def pg():
    env = pg_env()
    return env, fresh_database(env)


def browse(tmp_path, url):
    """What the page wrote, after Chromium ran it to the end."""
    chromium = shutil.which("chromium")
    assert chromium, "chromium is missing: scripts/setup test installs it"
    profile = tmp_path / "profile"
    profile.mkdir()
    out = subprocess.run(
        [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "--virtual-time-budget=20000", "--dump-dom", url],
        capture_output=True, text=True, timeout=90,
    )
    assert out.returncode == 0, out.stderr[-3000:]
    assert "<title>done</title>" in out.stdout, out.stdout[-3000:] + out.stderr[-3000:]
    found = re.search(r'<pre id="out">(.*?)</pre>', out.stdout, re.S)
    assert found, out.stdout[-3000:]
    return json.loads(html.unescape(found.group(1)))


def start(gateway, pg, shop_db, cors):
    env, db = pg
    config = make_config([pg_ds(env, db), sqlite_ds("shop", shop_db)])
    if cors is not None:
        config["app"]["cors"] = cors
    return gateway(config)


def test_page_on_allowed_origin_reads_every_answer(tmp_path, gateway, pg, shop_db, page_server):
    site, origin = page_server
    gw = start(gateway, pg, shop_db, {"allowOrigins": ["http://localhost:1", origin]})
    (site / "index.html").write_text(PAGE % {"base": json.dumps(gw.base)})
    got = browse(tmp_path, origin + "/index.html")
    assert got == {
        "rpc_post": {"status": 200, "body": {"n": 2}, "total": "7"},
        "rpc_get": {"status": 200, "body": {"n": 1}, "total": "7"},
        "dml": {"status": 200, "rows": ["apple", "pear <b>", "Äpfel"]},
        "download": {"status": 200, "disposition": 'attachment; filename="export_items.csv"', "csv": True},
    }


BLOCKED = {"error": "TypeError: Failed to fetch"}


def test_page_on_other_origin_is_blocked(tmp_path, gateway, pg, shop_db, page_server):
    site, origin = page_server
    gw = start(gateway, pg, shop_db, {"allowOrigins": ["http://localhost:1"]})
    (site / "index.html").write_text(PAGE % {"base": json.dumps(gw.base)})
    got = browse(tmp_path, origin + "/index.html")
    # The routine's own "*" is dropped too: the gateway owns the CORS headers.
    assert got == {"rpc_post": BLOCKED, "rpc_get": BLOCKED, "dml": BLOCKED, "download": BLOCKED}

