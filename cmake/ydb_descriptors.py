#!/usr/bin/env python3
"""Builds a FileDescriptorSet of YDB's API from the fetched API package.

The package tarball is checked against its pinned integrity hash first, then
read in place.  Its dist/gen/**/*_pb.js files each carry one .proto file's
descriptor as `fileDesc("<base64>", [deps])`: a serialized
FileDescriptorProto whose `dependency` list was left out and is named by the
deps argument instead.  This puts the list back (google/protobuf/* names are
the well-known types that protoc finds in its own include folder) and writes
the named files, dependencies first, as one FileDescriptorSet for
`protoc --descriptor_set_in`.

Only what the client uses is kept: the messages and enums reachable from the
roots (the request and reply types of the rpc methods in the --service
files, and the --root messages, which travel packed in a
google.protobuf.Any), through the types of their fields.  Other top-level
messages and enums are left out, and so are the imports that no kept type
needs.  The named files must be exactly those still holding a kept type, so
the build generates exactly the files it lists.  Files named with
--code-size get `optimize_for = CODE_SIZE`: their C++ classes are smaller and
compile faster, which suits messages off the hot path; the wire format does
not change.  It works on the wire format directly and needs nothing but
Python.

Usage: ydb_descriptors.py --tgz PACKAGE.tgz --integrity sha512-... --out OUT.pb
                          [--service SERVICE.proto]... [--root Pkg.Message]...
                          [--code-size NAME.proto]... NAME.proto...
"""
import argparse
import base64
import hashlib
import pathlib
import re
import sys
import tarfile

DESC = re.compile(r'export const (\w+) = /\*@__PURE__\*/ fileDesc\("([A-Za-z0-9+/=]*)"(?:, \[([\w, ]*)\])?\)')
JS = re.compile(r"package/dist/gen/protos/[\w/]+_pb\.js")
WKT = "file_google_protobuf_"
# The well-known types the API uses, by the file of protoc's that declares them.
WKT_FILES = {"Any": "any", "Duration": "duration", "Empty": "empty", "Timestamp": "timestamp",
             "Struct": "struct", "Value": "struct", "ListValue": "struct", "NullValue": "struct"}
RPC = re.compile(r"\brpc\s+\w+\s*\(\s*(?:stream\s+)?([\w.]+)\s*\)\s*returns\s*\(\s*(?:stream\s+)?([\w.]+)\s*\)")


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def read_varint(data, i):
    shift = n = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def fields(data):
    """(field number, wire type, payload) of each top-level field."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            _, j = read_varint(data, i)
        elif wt == 1:
            j = i + 8
        elif wt == 2:
            n, i = read_varint(data, i)
            j = i + n
        elif wt == 5:
            j = i + 4
        else:
            raise ValueError(f"wire type {wt} in a descriptor")
        yield num, wt, data[i:j]
        i = j


def length_delimited(num, payload):
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def field_bytes(num, wt, payload):
    """A field as it was on the wire, from what fields() yields."""
    key = varint(num << 3 | wt)
    return key + (varint(len(payload)) if wt == 2 else b"") + payload


def name_of(desc):
    return next(p.decode() for num, _, p in fields(desc) if num == 1)


# FileDescriptorProto: package 2, dependency 3, message_type 4, enum_type 5,
# options 8.  DescriptorProto: field 2, nested_type 3, extension 6.
# FieldDescriptorProto: type_name 6.
def referenced(message):
    """The fully qualified type names the fields of a message (and of the
    messages nested in it) refer to."""
    for num, _, p in fields(message):
        if num in (2, 6):
            yield from (t.decode() for n, _, t in fields(p) if n == 6)
        elif num == 3:
            yield from referenced(p)


def package_of(data):
    return next((p.decode() for num, _, p in fields(data) if num == 2), "")


def top_level(files):
    """Fully qualified name of every top-level message and enum -> (file,
    descriptor bytes, is a message)."""
    types = {}
    for name, (data, _) in files.items():
        package = package_of(data)
        for num, _, p in fields(data):
            if num in (4, 5):
                types[f".{package}.{name_of(p)}"] = (name, p, num == 4)
    return types


def owner(type_name, types):
    """The top-level type that declares `type_name` (itself or a type nested
    in it); None for the well-known types, which are not in the package."""
    t = type_name
    while t not in types:
        if t.startswith(".google.protobuf."):
            return None
        t = t.rpartition(".")[0]
        if not t:
            raise SystemExit(f"{type_name}: not declared in the package")
    return t


def declaring_file(type_name, types):
    """The .proto file that declares `type_name`."""
    o = owner(type_name, types)
    if o:
        return types[o][0]
    wkt = WKT_FILES.get(type_name.split(".")[3])
    if not wkt:
        raise SystemExit(f"{type_name}: a well-known type this script does not know")
    return f"google/protobuf/{wkt}.proto"


def rpc_types(service_file):
    text = pathlib.Path(service_file).read_text()
    found = RPC.findall(text)
    if not found:
        raise SystemExit(f"{service_file}: no rpc methods found")
    return [t for pair in found for t in pair]


def prune(files, roots):
    """Leaves in `files` only the types reachable from `roots`, and only the
    imports the kept types need; drops the files left empty."""
    types = top_level(files)
    kept, todo = set(), ["." + r for r in roots]
    while todo:
        t = todo.pop()
        if t in kept:
            continue
        if t not in types:
            raise SystemExit(f"{t[1:]}: no such message in the package")
        kept.add(t)
        _, desc, is_message = types[t]
        if is_message:
            todo.extend(o for o in (owner(r, types) for r in referenced(desc)) if o)
    pruned = {}
    for name, (data, imports) in files.items():
        package = package_of(data)
        body, needs = bytearray(), set()
        has_types = False
        for num, wt, p in fields(data):
            if num in (4, 5):
                if f".{package}.{name_of(p)}" not in kept:
                    continue
                has_types = True
                if num == 4:
                    needs.update(declaring_file(r, types) for r in referenced(p))
            body += field_bytes(num, wt, p)
        if has_types:
            pruned[name] = (bytes(body), [i for i in imports if i in needs])
    return pruned


def read_package(tgz, integrity):
    """proto name -> (descriptor bytes, import names) of every file in the
    package, once its hash is the pinned one."""
    raw = pathlib.Path(tgz).read_bytes()
    got = "sha512-" + base64.b64encode(hashlib.sha512(raw).digest()).decode()
    if got != integrity:
        raise SystemExit(f"{tgz}: integrity {got} is not the pinned {integrity}")
    by_symbol = {}
    pending = []
    with tarfile.open(tgz) as tar:
        sources = {m.name: tar.extractfile(m).read().decode() for m in tar.getmembers()
                   if m.isfile() and JS.fullmatch(m.name)}
    for js in sorted(sources):
        m = DESC.search(sources[js])
        if not m:
            raise SystemExit(f"{js}: no file descriptor found")
        symbol, b64, deps = m.group(1), m.group(2), m.group(3) or ""
        data = base64.b64decode(b64 + "=" * (-len(b64) % 4))
        if any(num == 3 for num, _, _ in fields(data)):
            raise SystemExit(f"{js}: the descriptor already lists its dependencies")
        name = name_of(data)
        by_symbol[symbol] = name
        pending.append((name, data, [d.strip() for d in deps.split(",") if d.strip()]))
    files = {}
    for name, data, deps in pending:
        imports = []
        for d in deps:
            if d.startswith(WKT):
                imports.append("google/protobuf/" + d[len(WKT):] + ".proto")
            elif d in by_symbol:
                imports.append(by_symbol[d])
            else:
                raise SystemExit(f"{name}: unknown dependency {d}")
        files[name] = (data, imports)
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tgz", required=True)
    ap.add_argument("--integrity", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--service", action="append", default=[])
    ap.add_argument("--root", action="append", default=[])
    ap.add_argument("--code-size", action="append", default=[])
    ap.add_argument("names", nargs="+")
    args = ap.parse_args()
    names = args.names
    roots = args.root + [t for s in args.service for t in rpc_types(s)]
    if not roots:
        raise SystemExit("no --service or --root: nothing to keep")
    files = prune(read_package(args.tgz, args.integrity), roots)
    for n in names:
        if n not in files:
            raise SystemExit(f"{n} holds nothing the client uses: leave it out")
    for n in files:
        if n not in names:
            raise SystemExit(f"{n} holds types the client uses but is not listed")

    ordered, seen = [], set()

    def visit(name):
        if name in seen or name.startswith("google/protobuf/"):
            return
        seen.add(name)
        for d in files[name][1]:
            visit(d)
        ordered.append(name)

    for n in names:
        visit(n)
    blob = bytearray()
    for name in ordered:
        data, deps = files[name]
        # Fields may come in any order on the wire, and a message field that
        # comes twice is merged: the dependency list and the extra file
        # options go last.
        for d in deps:
            data += length_delimited(3, d.encode())
        if name in args.code_size:
            data += length_delimited(8, varint(9 << 3 | 0) + varint(2))  # FileOptions.optimize_for
        blob += length_delimited(1, data)
    pathlib.Path(args.out).write_bytes(bytes(blob))


if __name__ == "__main__":
    main()
