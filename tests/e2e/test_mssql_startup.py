"""A SQL Server datasource at start-up, through the real FreeTDS ODBC driver.

No SQL Server runs here.  A listener on loopback plays the server's first
steps of the TDS handshake far enough to read what the driver sends: the
pre-login packet with its encryption choice; then, when it offers
encryption, the TLS handshake that TDS wraps in pre-login packets (TLS 1.2,
as SQL Server speaks it before TDS 8.0) with a certificate of a test CA made
here; then the login packet (user, password, database), read in the clear
or decrypted.  It hangs up after the login, so the start fails as it would
against a server that refuses the login.
"""
import json
import os
import socket
import ssl
import struct
import subprocess
import threading

import pytest

from conftest import PELK_BIN, free_port, make_config

PASSWORD = "p;w}d"


def mssql_ds(name, port, **extra):
    ds = {"name": name, "dbType": "mssql", "host": "127.0.0.1", "port": port, "login": "app_user",
          "password": PASSWORD, "dbName": "shop", "parsingSchema": "api", "minCons": 1, "maxCons": 2}
    ds.update(extra)
    return ds


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A test CA, a server certificate it signs for 127.0.0.1, and another CA."""
    d = tmp_path_factory.mktemp("certs")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=pelk test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "ext.cnf")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem", "-days",
            "2", "-subj", "/CN=another CA")
    return d


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(conn):
    """One TDS packet: (type, payload), or (None, b"") at the end."""
    head = read_exactly(conn, 8)
    if head is None:
        return None, b""
    kind, _status, length = struct.unpack(">BBH", head[:4])
    return kind, read_exactly(conn, length - 8) or b""


def packet(kind, payload):
    return struct.pack(">BBHHBB", kind, 0x01, 8 + len(payload), 0, 1, 0) + payload


def prelogin_option(payload, token):
    i = 0
    while payload[i] != 0xFF:
        tok, off, ln = struct.unpack(">BHH", payload[i:i + 5])
        if tok == token:
            return payload[off:off + ln]
        i += 5
    return None


def prelogin_answer(encryption):
    """Version 15.0 and the server's encryption: 2 none, 1 on."""
    options = struct.pack(">BHH", 0, 11, 6) + struct.pack(">BHH", 1, 17, 1) + b"\xff"
    return packet(0x04, options + bytes([15, 0, 0x07, 0xD0, 0, 0, encryption]))


def login_fields(payload):
    """User, password and database of a LOGIN7 packet."""
    def text(at):
        off, ln = struct.unpack("<HH", payload[at:at + 4])
        return payload[off:off + 2 * ln]

    user = text(40).decode("utf-16-le")
    # Each password byte has its nibbles swapped and is XORed with 0xA5.
    raw = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in text(44))
    return user, raw.decode("utf-16-le"), text(68).decode("utf-16-le")


class FakeServer:
    """Answers one connection; with `certs` it offers TLS with the test CA's certificate."""

    def __init__(self, certs=None):
        self.certs = certs
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.seen = {}
        self.wire = b""  # every byte the client sent after the pre-login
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
            try:
                self.converse(conn)
            except (OSError, ssl.SSLError) as e:
                self.seen["failure"] = repr(e)

    def converse(self, conn):
        first = conn.recv(1, socket.MSG_PEEK)
        self.seen["first byte"] = first
        if first != b"\x12":
            return  # not TDS: TLS from the first byte, as TDS 8.0 has it
        kind, payload = read_packet(conn)
        self.seen["encryption"] = prelogin_option(payload, 1)
        if self.certs is None:
            conn.sendall(prelogin_answer(2))
            kind, payload = read_packet(conn)
            self.wire += payload
            if kind == 0x10:
                self.seen["login"] = login_fields(payload)
            return
        conn.sendall(prelogin_answer(1))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(self.certs / "server.pem", self.certs / "server.key")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                if outgoing.pending:
                    conn.sendall(packet(0x12, outgoing.read()))
                kind, payload = read_packet(conn)
                if kind is None:
                    self.seen["handshake"] = "abandoned by the client"
                    return
                self.wire += payload
                incoming.write(payload)
        if outgoing.pending:
            conn.sendall(packet(0x12, outgoing.read()))
        self.seen["handshake"] = "done"
        # After the handshake the login travels as bare TLS records.
        data = b""
        while len(data) < 8 or len(data) < struct.unpack(">H", data[2:4])[0]:
            try:
                data += tls.read(65536)
            except ssl.SSLWantReadError:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                self.wire += chunk
                incoming.write(chunk)
        if data[0] == 0x10:
            self.seen["login"] = login_fields(data[8:])

    def close(self):
        self.sock.close()
        self.thread.join(15)


def start(tmp_path, ds):
    (tmp_path / "config.json").write_text(json.dumps(make_config([ds])))
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    return subprocess.run([PELK_BIN], cwd=tmp_path, capture_output=True, text=True, timeout=60, env=env)


def attempt(tmp_path, certs, **settings):
    server = FakeServer(certs)
    try:
        p = start(tmp_path, mssql_ds("ms", server.port, **settings))
    finally:
        server.close()
    assert p.returncode == 1, p.stdout
    assert "error connect to datasource [id = 1, name = ms]" in p.stdout
    assert PASSWORD not in p.stdout
    return server, p


def password_on_the_wire(wire):
    """Whether the login's obfuscated password shows in the bytes sent."""
    scrambled = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in PASSWORD.encode("utf-16-le"))
    return scrambled in wire


def test_encrypt_off_asks_for_nothing(tmp_path):
    server, _ = attempt(tmp_path, None, encrypt="off")
    assert server.seen.get("encryption") == b"\x02", server.seen
    # The password with ";" and "}" arrives whole: it could not add keywords.
    assert server.seen.get("login") == ("app_user", PASSWORD, "shop")
    assert password_on_the_wire(server.wire)


@pytest.mark.parametrize("settings", [{}, {"encrypt": "request"}, {"encrypt": "require", "trustServerCertificate": True}])
def test_the_login_travels_encrypted_unless_encrypt_is_off(tmp_path, certs, settings):
    server, _ = attempt(tmp_path, certs, **settings)
    assert server.seen.get("encryption") == b"\x01", server.seen
    assert server.seen.get("handshake") == "done", server.seen
    assert server.seen.get("login") == ("app_user", PASSWORD, "shop"), server.seen
    assert not password_on_the_wire(server.wire)


def test_a_ca_file_checks_the_servers_certificate(tmp_path, certs):
    server, _ = attempt(tmp_path, certs, encrypt="require", caFile=str(certs / "ca.pem"))
    assert server.seen.get("handshake") == "done", server.seen
    assert server.seen.get("login") == ("app_user", PASSWORD, "shop")
    # The private freetds.conf that carried the CA file is gone with the process.
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("pelk-freetds-")]


@pytest.mark.parametrize("settings", [
    {"encrypt": "require", "caFile": "other.pem"},
    {"encrypt": "request", "caFile": "other.pem"},
    # No caFile: the system's CAs, which do not know the test CA.
    {"encrypt": "require"},
])
def test_a_certificate_that_does_not_check_out_stops_the_start(tmp_path, certs, settings):
    if "caFile" in settings:
        settings = {**settings, "caFile": str(certs / settings["caFile"])}
    server, _ = attempt(tmp_path, certs, **settings)
    assert server.seen.get("encryption") == b"\x01", server.seen
    assert "login" not in server.seen, server.seen
    assert not password_on_the_wire(server.wire)


def test_a_server_without_encryption_is_refused_unless_encrypt_is_off(tmp_path):
    server, _ = attempt(tmp_path, None)
    assert server.seen.get("encryption") == b"\x01", server.seen
    assert "login" not in server.seen


def test_strict_needs_a_driver_that_speaks_tds_8(tmp_path):
    _, p = attempt(tmp_path, None, encrypt="strict", trustServerCertificate=False)
    assert "needs FreeTDS 1.4 or later, or Microsoft's ODBC Driver 18" in p.stdout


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
