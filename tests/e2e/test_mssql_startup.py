"""A SQL Server datasource at start-up, through the real FreeTDS ODBC driver.

No SQL Server runs here.  A listener on loopback plays the server's first
two steps of the TDS handshake far enough to read what the driver sends: the
pre-login packet (with its encryption choice) and the login packet (user,
password, database), then hangs up, so the start fails as it would against
a server that refuses the login.
"""
import json
import socket
import struct
import subprocess
import threading

from conftest import PELK_BIN, free_port, make_config


def mssql_ds(name, port, **extra):
    ds = {"name": name, "dbType": "mssql", "host": "127.0.0.1", "port": port, "login": "app_user",
          "password": "p;w}d", "dbName": "shop", "parsingSchema": "api", "minCons": 1, "maxCons": 2}
    ds.update(extra)
    return ds


def read_packet(conn):
    """One TDS packet: (type, payload)."""
    head = b""
    while len(head) < 8:
        chunk = conn.recv(8 - len(head))
        if not chunk:
            return None, b""
        head += chunk
    kind, _status, length = struct.unpack(">BBH", head[:4])
    body = b""
    while len(body) < length - 8:
        chunk = conn.recv(length - 8 - len(body))
        if not chunk:
            break
        body += chunk
    return kind, body


def prelogin_option(payload, token):
    i = 0
    while payload[i] != 0xFF:
        tok, off, ln = struct.unpack(">BHH", payload[i:i + 5])
        if tok == token:
            return payload[off:off + ln]
        i += 5
    return None


def prelogin_answer():
    """Version 15.0, encryption not supported."""
    options = struct.pack(">BHH", 0, 11, 6) + struct.pack(">BHH", 1, 17, 1) + b"\xff"
    payload = options + bytes([15, 0, 0x07, 0xD0, 0, 0]) + b"\x02"
    return struct.pack(">BBHHBB", 0x04, 0x01, 8 + len(payload), 0, 1, 0) + payload


def login_fields(payload):
    """User, password and database of a LOGIN7 packet."""
    def text(at):
        off, ln = struct.unpack("<HH", payload[at:at + 4])
        return payload[off:off + 2 * ln]

    user = text(40).decode("utf-16-le")
    # Each password byte has its nibbles swapped and is XORed with 0xA5.
    raw = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in text(44))
    database = text(68).decode("utf-16-le")
    return user, raw.decode("utf-16-le"), database


class FakeServer:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.seen = {}
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.sock.settimeout(20)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            kind, payload = read_packet(conn)
            self.seen["prelogin"] = kind
            self.seen["encryption"] = prelogin_option(payload, 1)
            conn.sendall(prelogin_answer())
            kind, payload = read_packet(conn)
            self.seen["login"] = kind
            if kind == 0x10:
                self.seen["fields"] = login_fields(payload)

    def close(self):
        self.sock.close()
        self.thread.join(5)


def start(tmp_path, ds):
    (tmp_path / "config.json").write_text(json.dumps(make_config([ds])))
    return subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=60)


def test_the_driver_gets_the_datasource_settings(tmp_path):
    server = FakeServer()
    try:
        p = start(tmp_path, mssql_ds("ms", server.port))
    finally:
        server.close()
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 1, name = ms]" in p.stdout
    assert "no adapter" not in p.stdout
    assert server.seen.get("prelogin") == 0x12, server.seen
    assert server.seen.get("encryption") == b"\x02", "encryption must be off"
    assert server.seen.get("login") == 0x10, server.seen
    # The password with ";" and "}" arrives whole: it could not add keywords.
    assert server.seen["fields"] == ("app_user", "p;w}d", "shop")
    assert "p;w}d" not in p.stdout


def test_unreachable_server_stops_the_start(tmp_path):
    p = start(tmp_path, mssql_ds("ms", free_port()))
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 1, name = ms]" in p.stdout
    assert "SQLSTATE 08001" in p.stdout


def test_the_driver_option_names_another_driver(tmp_path):
    p = start(tmp_path, mssql_ds("ms", free_port(), runtimeOptions={"odbcDriver": "No Such Driver"}))
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 1, name = ms]" in p.stdout
    assert "No Such Driver" in p.stdout
