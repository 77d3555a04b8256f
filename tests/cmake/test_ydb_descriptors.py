"""The descriptor step of the YDB client's build (cmake/ydb_descriptors.py),
run on a small API package made here the way the real one is laid out: .proto
files compiled by protoc, each descriptor stored without its imports in a
`fileDesc(...)` call of a _pb.js file in a tarball.  protoc reads the result
back, which proves it is a descriptor set it accepts."""
import base64
import hashlib
import io
import os
import subprocess
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "cmake", "ydb_descriptors.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import ydb_descriptors as wire  # noqa: E402

PROTOS = {
    # The client calls Service.Call; Req reaches b.proto through a nested
    # message and the well-known Duration through another.
    "protos/a.proto": """syntax = "proto3"; package T;
        import "protos/b.proto"; import "protos/c.proto"; import "google/protobuf/duration.proto";
        import "google/protobuf/empty.proto";
        message Req { Holder h = 1; message Holder { T.B.Item item = 1; google.protobuf.Duration d = 2; } }
        message Resp { map<string, Req> by_name = 1; }
        message Packed { int32 x = 1; }
        message Unused { T.C.Thing thing = 1; google.protobuf.Empty e = 2; }
        enum UnusedKind { UNUSED_KIND_UNSPECIFIED = 0; }""",
    "protos/b.proto": """syntax = "proto3"; package T.B;
        message Item { Kind kind = 1; enum Kind { KIND_UNSPECIFIED = 0; } }
        message Other { string s = 1; }""",
    "protos/c.proto": """syntax = "proto3"; package T.C; message Thing { int32 n = 1; }""",
}
SERVICE = """syntax = "proto3"; package T.V1; import "protos/a.proto";
service S { rpc Call(T.Req) returns (stream T.Resp); }"""


def symbol(name):
    return "file_" + name[:-len(".proto")].replace("/", "_")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(tarball, integrity, service file) of the made-up API package."""
    d = tmp_path_factory.mktemp("api")
    for name, text in PROTOS.items():
        (d / name).parent.mkdir(parents=True, exist_ok=True)
        (d / name).write_text(text)
    (d / "service.proto").write_text(SERVICE)
    subprocess.run(["protoc", f"-I{d}", "-I/usr/include", "--include_imports", f"--descriptor_set_out={d}/all.pb",
                    *PROTOS], check=True, cwd=d)
    tgz = io.BytesIO()
    with tarfile.open(fileobj=tgz, mode="w:gz") as tar:
        for _, _, f in wire.fields((d / "all.pb").read_bytes()):
            parts = list(wire.fields(f))
            name = next(p.decode() for num, _, p in parts if num == 1)
            if name.startswith("google/"):
                continue
            deps = [symbol(p.decode()) for num, _, p in parts if num == 3]
            desc = b"".join(wire.field_bytes(*p) for p in parts if p[0] != 3)
            js = (f'export const {symbol(name)} = /*@__PURE__*/ fileDesc("{base64.b64encode(desc).decode()}", '
                  f'[{", ".join(deps)}]);\n').encode()
            info = tarfile.TarInfo("package/dist/gen/" + name[:-len(".proto")] + "_pb.js")
            info.size = len(js)
            tar.addfile(info, io.BytesIO(js))
    (d / "api.tgz").write_bytes(tgz.getvalue())
    integrity = "sha512-" + base64.b64encode(hashlib.sha512(tgz.getvalue()).digest()).decode()
    return d / "api.tgz", integrity, d / "service.proto"


def run(package, tmp_path, *args):
    tgz, integrity, service = package
    out = tmp_path / "out.pb"
    r = subprocess.run([sys.executable, SCRIPT, "--tgz", str(tgz), "--integrity", integrity, "--out", str(out),
                        "--service", str(service), *args], capture_output=True, text=True)
    return r, out


def decoded(out):
    """The descriptor set as protoc prints it."""
    return subprocess.run(["protoc", "-I/usr/include", "--decode=google.protobuf.FileDescriptorSet",
                           "google/protobuf/descriptor.proto"], input=out.read_bytes(), capture_output=True,
                          check=True).stdout.decode()


def test_keeps_what_the_roots_reach_and_protoc_generates_it(package, tmp_path):
    r, out = run(package, tmp_path, "--root", "T.Packed", "--code-size", "protos/b.proto",
                 "protos/b.proto", "protos/a.proto")
    assert r.returncode == 0, r.stderr
    text = decoded(out)
    for kept in ('"Req"', '"Holder"', '"Resp"', '"ByNameEntry"', '"Packed"', '"Item"', '"Kind"',
                 '"google/protobuf/duration.proto"'):
        assert kept in text, kept
    for dropped in ('"Unused"', '"UnusedKind"', '"Other"', '"protos/c.proto"', '"google/protobuf/empty.proto"'):
        assert dropped not in text, dropped
    # b.proto, which a.proto imports, comes first, with its option.
    assert text.index('name: "protos/b.proto"') < text.index('name: "protos/a.proto"')
    assert text.count("optimize_for: CODE_SIZE") == 1
    gen = tmp_path / "gen"
    gen.mkdir()
    subprocess.run(["protoc", f"--descriptor_set_in={out}", "-I/usr/include", f"--cpp_out={gen}",
                    "protos/a.proto", "protos/b.proto"], check=True, capture_output=True)
    assert "class Packed final" in (gen / "protos" / "a.pb.h").read_text()


@pytest.mark.parametrize("args, error", [
    (["protos/a.proto", "protos/b.proto", "protos/c.proto"], "protos/c.proto holds nothing the client uses"),
    (["protos/a.proto"], "protos/b.proto holds types the client uses but is not listed"),
    (["--root", "T.Unused", "protos/a.proto", "protos/b.proto"],
     "protos/c.proto holds types the client uses but is not listed"),
    (["--root", "T.Missing", "protos/a.proto", "protos/b.proto"], "T.Missing: no such message in the package"),
])
def test_refuses_a_list_that_is_not_what_the_client_uses(package, tmp_path, args, error):
    r, out = run(package, tmp_path, *args)
    assert r.returncode != 0
    assert error in r.stderr
    assert not out.exists()


def test_refuses_a_package_whose_hash_is_not_the_pinned_one(package, tmp_path):
    tgz, integrity, service = package
    r, _ = run((tgz, integrity[:-4] + "AAA=", service), tmp_path, "protos/a.proto", "protos/b.proto")
    assert r.returncode != 0
    assert "is not the pinned" in r.stderr
