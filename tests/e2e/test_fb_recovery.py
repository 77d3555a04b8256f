"""A Firebird server that goes away and comes back while the gateway serves."""
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
import requests

from conftest import free_port, make_config
from fb_support import FB_SERVER, SCHEMA_SQL, fb_ds, isql, read_env, scalar


@pytest.fixture
def own_fb():
    """A Firebird server of this test alone, so stopping it disturbs nobody else."""
    if not os.path.exists("/usr/sbin/firebird"):
        pytest.skip("the Firebird server is not installed")
    # Directly under /tmp: the server's unprivileged owner must reach it.
    d = tempfile.mkdtemp(prefix="pelk-e2e-fb-")
    os.chmod(d, 0o755)
    subprocess.run([FB_SERVER, "start", d], check=True, capture_output=True)
    env = read_env(os.path.join(d, "env"))
    isql(env, env["PELK_FB_DB"], file=SCHEMA_SQL)
    yield d, env
    subprocess.run([FB_SERVER, "stop", d], capture_output=True)
    shutil.rmtree(d, ignore_errors=True)


# The server fixture comes first, so the gateway is stopped before the server.
def test_server_stopped_and_restarted_under_load(own_fb, gateway):
    d, env = own_fb
    gw = gateway(make_config([fb_ds(env, env["PELK_FB_DB"], minCons=4, maxCons=4)], debug=True))
    plus = gw.url("/pelk/fb/rpc/plus?a=1&b=2")
    assert requests.get(plus).text == "3"
    assert requests.post(gw.url("/pelk/fb/rpc/note"), json={"t": "before stop"}).status_code == 200

    stop = threading.Event()
    results = []
    lock = threading.Lock()

    def load():
        while not stop.is_set():
            t0 = time.time()
            try:
                r = requests.get(plus, timeout=30)
                outcome = (r.status_code, r.text if r.status_code == 200 else r.json().get("code"))
            except requests.RequestException as e:
                outcome = ("exception", str(e))
            with lock:
                results.append((time.time(), time.time() - t0, outcome))

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.5)
        subprocess.run([FB_SERVER, "stop", d], check=True, capture_output=True)
        stopped_at = time.time()
        time.sleep(1.5)
        assert requests.get(gw.url("/status")).status_code == 200
        subprocess.run([FB_SERVER, "start", d], check=True, capture_output=True)
        started_at = time.time()
        deadline = started_at + 20
        while time.time() < deadline:
            with lock:
                recent = [o for at, _, o in results if at > started_at + 0.5]
            if len(recent) >= 20 and all(o == (200, "3") for o in recent[-20:]):
                break
            time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join()

    assert gw.proc.poll() is None, "the gateway died"
    assert all(took < 10 for _, took, _ in results), "a request hung on a stopped server"
    assert not [o for _, _, o in results if o[0] == "exception"]
    failures = {o for at, _, o in results if o[0] != 200}
    assert failures, "no request saw the server down"
    assert failures <= {(500, "PELK017"), (500, "PELK018"), (500, "PELK005"), (500, "PELK021"), (500, "PELK023")}, \
        failures
    assert any(at < stopped_at and o == (200, "3") for at, _, o in results)
    recent = [o for at, _, o in results if at > started_at + 0.5][-20:]
    assert len(recent) == 20 and all(o == (200, "3") for o in recent), recent
    # What was committed before the stop is still there.
    assert scalar(env, env["PELK_FB_DB"], "select count(*) from notes where t = 'before stop'") == "1"


def test_unreachable_server_stops_the_start(gateway, tmp_path):
    port = free_port()
    ds = fb_ds({"PELK_FB_HOST": "127.0.0.1", "PELK_FB_PORT": str(port), "PELK_FB_USER": "PELK",
                "PELK_FB_PASSWORD": "x"}, "nowhere")
    gw = gateway(make_config([ds]), wait=False)
    assert gw.proc.wait(30) == 1
    assert "error connect to datasource [id = 1, name = fb]" in gw.output(), gw.output()
    assert "Unable to complete network request" in gw.output(), gw.output()
