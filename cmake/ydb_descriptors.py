#!/usr/bin/env python3
"""Builds a FileDescriptorSet of YDB's API from the fetched API package.

The package tarball is checked against its pinned integrity hash first, then
read in place.  Its dist/gen/**/*_pb.js files each carry one .proto file's
descriptor as `fileDesc("<base64>", [deps])`: a serialized
FileDescriptorProto whose `dependency` list was left out and is named by the
deps argument instead.  This puts the list back (google/protobuf/* names are
the well-known types that protoc finds in its own include folder) and writes
the named files, dependencies first, as one FileDescriptorSet for
`protoc --descriptor_set_in`.  The names must be closed under their imports,
so the build generates exactly the files it lists.  Files named with
--code-size get `optimize_for = CODE_SIZE`: their C++ classes are smaller and
compile faster, which suits messages off the hot path; the wire format does
not change.  It works on the wire format directly and needs nothing but
Python.

Usage: ydb_descriptors.py --tgz PACKAGE.tgz --integrity sha512-... --out OUT.pb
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tgz", required=True)
    ap.add_argument("--integrity", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--code-size", action="append", default=[])
    ap.add_argument("names", nargs="+")
    args = ap.parse_args()
    tgz, integrity, names = args.tgz, args.integrity, args.names
    raw = pathlib.Path(tgz).read_bytes()
    got = "sha512-" + base64.b64encode(hashlib.sha512(raw).digest()).decode()
    if got != integrity:
        raise SystemExit(f"{tgz}: integrity {got} is not the pinned {integrity}")
    files = {}  # proto name -> (descriptor bytes, dependency names)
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
        parsed = list(fields(data))
        if any(num == 3 for num, _, _ in parsed):
            raise SystemExit(f"{js}: the descriptor already lists its dependencies")
        name = next(p.decode() for num, _, p in parsed if num == 1)
        by_symbol[symbol] = name
        pending.append((name, data, [d.strip() for d in deps.split(",") if d.strip()]))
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

    ordered, seen = [], set()

    def visit(name, importer):
        if name in seen or name.startswith("google/protobuf/"):
            return
        if name not in files:
            raise SystemExit(f"{name}: not in the package")
        if name not in names:
            raise SystemExit(f"{importer} imports {name}, which is not listed")
        seen.add(name)
        for d in files[name][1]:
            visit(d, name)
        ordered.append(name)

    for n in names:
        visit(n, "the command line")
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
