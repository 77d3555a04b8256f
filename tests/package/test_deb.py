"""The Debian package: built with cpack, checked with dpkg-deb and lintian, and
under CI (CI=true) installed, run as the pelk user on its example config and
purged again."""
import glob
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

# Installing needs root; elsewhere the same sudo that scripts/setup uses.
SUDO = [] if os.geteuid() == 0 else ["sudo", "-n"]
BUILD = os.environ.get("PELK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


@pytest.fixture(scope="module")
def deb():
    out = tempfile.mkdtemp(prefix="pelk-deb-")
    subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                   check=True, capture_output=True, cwd=BUILD)
    debs = glob.glob(os.path.join(out, "*.deb"))
    assert len(debs) == 1, debs
    yield debs[0]
    shutil.rmtree(out, ignore_errors=True)


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


def test_name_control_fields_contents_and_conffiles(deb):
    assert os.path.basename(deb) == "pelk_6.6.1.3_amd64.deb"
    field = lambda name: dpkg_deb("-f", deb, name).strip()
    assert field("Package") == "pelk"
    assert field("Version") == "6.6.1.3"
    assert field("Architecture") == "amd64"
    depends = field("Depends")
    # dpkg-shlibdeps found the libraries the binary links.
    for lib in ("libc6", "libpq5", "libsqlite3-0", "libprometheus-cpp-core1.0", "adduser"):
        assert lib in depends, depends

    listing = dpkg_deb("-c", deb)
    entries = {line.split()[-1].lstrip("."): line.split()[0] for line in listing.splitlines()}
    assert entries["/usr/bin/pelk"].startswith("-rwxr-xr-x")
    assert entries["/etc/pelk/config.json"].startswith("-rw-r--r--")
    assert "/lib/systemd/system/pelk.service" in entries

    control = tempfile.mkdtemp()
    try:
        dpkg_deb("-e", deb, control)
        assert open(os.path.join(control, "conffiles")).read().split() == ["/etc/pelk/config.json"]
        for script in ("postinst", "postrm"):
            assert os.stat(os.path.join(control, script)).st_mode & 0o777 == 0o755, script
    finally:
        shutil.rmtree(control)

    files = tempfile.mkdtemp()
    try:
        dpkg_deb("-x", deb, files)
        unit = open(os.path.join(files, "lib/systemd/system/pelk.service")).read()
        for line in ("User=pelk", "WorkingDirectory=/etc/pelk", "ExecStart=/usr/bin/pelk", "Restart=on-failure",
                     "KillSignal=SIGTERM"):
            assert line in unit.splitlines(), line
        # The example is valid JSON that pelk reads as it stands.
        json.load(open(os.path.join(files, "etc/pelk/config.json")))
    finally:
        shutil.rmtree(files)


def test_lintian_finds_no_errors(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed (scripts/setup test installs it)")
    out = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
    errors = [line for line in out.stdout.splitlines() if line.startswith("E:")]
    assert out.returncode == 0 and errors == [], out.stdout + out.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return r.status


def installed_running():
    """Processes running the installed binary."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == "/usr/bin/pelk":
                pids.append(pid)
        except OSError:
            pass
    return pids


@pytest.mark.skipif(os.environ.get("CI") != "true", reason="installs a package system-wide: CI only")
def test_install_run_as_pelk_and_purge(deb):
    subprocess.run([*SUDO, "dpkg", "-i", deb], check=True, capture_output=True)
    proc = None
    try:
        assert subprocess.run(["id", "-u", "pelk"], capture_output=True).returncode == 0
        assert installed_running() == [], "the package started the service"
        # The installed example config, on ports free here.
        work = tempfile.mkdtemp(prefix="pelk-deb-run-")
        os.chmod(work, 0o755)
        conf = json.load(open("/etc/pelk/config.json"))
        conf["app"]["port"], conf["app"]["adminPort"] = str(free_port()), str(free_port())
        json.dump(conf, open(os.path.join(work, "config.json"), "w"))
        if SUDO:
            proc = subprocess.Popen([*SUDO, "-u", "pelk", "/usr/bin/pelk"], cwd=work, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        else:
            proc = subprocess.Popen(["/usr/bin/pelk"], cwd=work, user="pelk", group="pelk", extra_groups=[],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while True:
            try:
                assert get(f"http://127.0.0.1:{conf['app']['port']}/status") == 200
                assert get(f"http://127.0.0.1:{conf['app']['adminPort']}/ready") == 200
                break
            except OSError:
                assert proc.poll() is None, proc.stdout.read().decode()
                assert time.time() < deadline, "pelk did not start"
                time.sleep(0.1)
        pids = installed_running()
        assert len(pids) == 1, pids
        assert os.stat(f"/proc/{pids[0]}").st_uid == pwd.getpwnam("pelk").pw_uid
        proc.terminate()
        assert proc.wait(30) == 0
        shutil.rmtree(work, ignore_errors=True)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
        # Under sudo the kill reaches sudo only.
        for pid in installed_running():
            subprocess.run([*SUDO, "kill", "-KILL", pid], capture_output=True)
        subprocess.run([*SUDO, "dpkg", "--purge", "pelk"], check=True, capture_output=True)
    assert not os.path.exists("/usr/bin/pelk")
    assert not os.path.exists("/etc/pelk/config.json")
