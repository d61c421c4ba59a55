#!/usr/bin/env python3
"""Reads and writes the download manager's task store and tree files with Python's struct, apart
from the C++ code, so the tests can check the bytes from an independent reader and writer.

  store_files.py task-store FILE [EXPR] prints the store as JSON, or the value of EXPR over it
  store_files.py write-task-store FILE  writes a store from JSON on stdin
  store_files.py rewrite-heads FILE     rewrites the heads of in-use records in place, as the
                                        store's head rewrite does: JSON on stdin maps a task id
                                        to the head fields that change; the CRC stays as it was
                                        appended
  store_files.py tree FILE [EXPR]       prints a version-2 tree file as JSON, or EXPR's value
  store_files.py write-tree-v1 FILE     writes a version-1 tree (JSON on stdin) and prints the
                                        hashes its nodes must get
"""
import json
import struct
import sys

RECORD_AREA = 80 + 65535 * 4
HEAD = struct.Struct("<IBBBBHHI20sQQIIIII")  # the 72-byte task head
assert HEAD.size == 72
NODE = struct.Struct("<IIIIIIIIIIQQIIIIIII")  # the 84-byte node information
assert NODE.size == 84
HEAD_FIELDS = ["id", "type_state", "flags", "path_len", "name_len", "url_len", "ref_len",
               "user_len", "eigenvalue", "file_size", "downloaded", "start", "finish",
               "failed", "bt_files", "name_eigenvalue"]
NODE_FIELDS = ["id", "parent", "prev", "next", "first", "last", "children", "data_len",
               "name_len", "root", "data_hash", "name_hash", "created", "saved", "r0", "r1", "r2",
               "extra_flag", "extra_len"]


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def text_hash(data):
    if not data:
        return 0
    h = 0xFFFFFFFF
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        top = h & 0xF0000000
        if top:
            h = (h ^ (top >> 24)) & ~top & 0xFFFFFFFF
    return (h << 32) | (crc16(data) << 16) | (len(data) & 0xFFFF)


def part_lengths(head):
    if head["type_state"] & 0x0F == 1:
        n = head["url_len"]
        return [head["path_len"], head["name_len"], head["ref_len"], head["user_len"], 2 * n, 24 * n]
    return [head["path_len"], head["name_len"], head["url_len"], head["ref_len"], head["user_len"],
            20 if head["flags"] & 0x08 else 0]


def read_task_store(path):
    data = open(path, "rb").read()
    out = {"size": len(data)}
    zero0, version, zero1, counter = struct.unpack_from("<HHII", data, 0)
    out.update(version=version, counter=counter, header_zero=zero0 == 0 and zero1 == 0)
    out["running"] = list(struct.unpack_from("<16I", data, 12))
    count = struct.unpack_from("<I", data, 76)[0]
    out["order"] = list(struct.unpack_from("<%dI" % min(count, 65535), data, 80))
    records = []
    at = RECORD_AREA
    while at + 8 <= len(data):
        mark, crc, length = struct.unpack_from("<HHI", data, at)
        rec = {"offset": at, "inuse": mark, "length": length}
        if mark not in (0, 1) or length < 72 or at + 8 + length > len(data):
            rec["damaged"] = True
            records.append(rec)
            break
        body = data[at + 8:at + 8 + length]
        head = dict(zip(HEAD_FIELDS, HEAD.unpack_from(body, 0)))
        head["eigenvalue"] = head["eigenvalue"].hex()
        rec["head"] = head
        rec["crc_ok"] = crc16(body) == crc
        lens = part_lengths(head)
        rec["lengths_ok"] = 72 + sum(lens) == length
        parts, p = [], 72
        for n in lens:
            parts.append(body[p:p + n].hex())
            p += n
        rec["parts"] = parts
        records.append(rec)
        at += 8 + length
    out["records"] = records
    out["end"] = at
    return out


def write_task_store(path, layout):
    data = bytearray(RECORD_AREA)
    struct.pack_into("<HHII", data, 0, 0, 1, 0, layout.get("counter", 0))
    running = layout.get("running", [0] * 16)
    struct.pack_into("<16I", data, 12, *running)
    order = layout.get("order", [])
    struct.pack_into("<I", data, 76, layout.get("order_count", len(order)))
    for i, task_id in enumerate(order):
        struct.pack_into("<I", data, 80 + 4 * i, task_id)
    for rec in layout.get("records", []):
        head = dict(rec["head"])
        head["eigenvalue"] = bytes.fromhex(head.get("eigenvalue", "00" * 20))
        parts = [bytes.fromhex(p) for p in rec["parts"]]
        body = HEAD.pack(*[head[f] for f in HEAD_FIELDS]) + b"".join(parts)
        crc = rec.get("crc", crc16(body))
        data += struct.pack("<HHI", rec.get("inuse", 1), crc, len(body)) + body
    if len(data) == RECORD_AREA:
        data += b"\0"
    open(path, "wb").write(bytes(data))


def rewrite_heads(path, changes):
    data = bytearray(open(path, "rb").read())
    at = RECORD_AREA
    while at + 8 <= len(data):
        mark, _, length = struct.unpack_from("<HHI", data, at)
        if mark == 1:
            head = dict(zip(HEAD_FIELDS, HEAD.unpack_from(data, at + 8)))
            change = changes.get(str(head["id"]))
            if change:
                head.update(change)
                struct.pack_into("<72s", data, at + 8, HEAD.pack(*[head[f] for f in HEAD_FIELDS]))
        at += 8 + length
    open(path, "r+b").write(bytes(data))


def read_tree(path):
    data = open(path, "rb").read()
    out = {"size": len(data)}
    zero0, version, zero1, counter = struct.unpack_from("<HHII", data, 0)
    out.update(version=version, counter=counter, reserved_zero=data[12:76] == bytes(64))
    records = []
    at = 76
    while at + 8 <= len(data):
        mark, check, length = struct.unpack_from("<HHI", data, at)
        rec = {"offset": at, "inuse": mark, "check": check, "length": length}
        if mark not in (0, 1) or length < 84 or at + 8 + length > len(data):
            rec["damaged"] = True
            records.append(rec)
            break
        info = dict(zip(NODE_FIELDS, NODE.unpack_from(data, at + 8)))
        body = data[at + 92:at + 8 + length]
        rec["info"] = info
        rec["data"] = body[:info["data_len"]].hex()
        rec["name"] = body[info["data_len"]:info["data_len"] + info["name_len"]].hex()
        rec["data_hash_ok"] = text_hash(bytes.fromhex(rec["data"])) == info["data_hash"]
        rec["name_hash_ok"] = text_hash(bytes.fromhex(rec["name"])) == info["name_hash"]
        records.append(rec)
        at += 8 + length
    out["records"] = records
    return out


def write_tree_v1(path, layout):
    data = bytearray(struct.pack("<HHII", 0, 1, 0, layout["counter"]))
    hashes = {}
    for n in layout["nodes"]:
        body = bytes.fromhex(n.get("data", ""))
        name = bytes.fromhex(n.get("name", ""))
        data += struct.pack("<H6sIIIIIIIII", n.get("inuse", 1), bytes(6), n["id"], n["parent"],
                            n["prev"], n["next"], n["first"], n["last"], n["children"], len(body),
                            len(name))
        data += body + name
        hashes[str(n["id"])] = {"data_hash": text_hash(body), "name_hash": text_hash(name)}
    open(path, "wb").write(bytes(data))
    return hashes


def main():
    command, path = sys.argv[1], sys.argv[2]
    # With a third argument, the parsed file is `s` in that Python expression, whose value is
    # printed instead of the JSON.
    query = sys.argv[3] if len(sys.argv) > 3 else None
    if command in ("task-store", "tree"):
        parsed = read_task_store(path) if command == "task-store" else read_tree(path)
        print(json.dumps(parsed) if query is None else eval(query, {"s": parsed}))
    elif command == "write-task-store":
        write_task_store(path, json.load(sys.stdin))
    elif command == "rewrite-heads":
        rewrite_heads(path, json.load(sys.stdin))
    elif command == "write-tree-v1":
        print(json.dumps(write_tree_v1(path, json.load(sys.stdin))))
    elif command == "hash":
        print(text_hash(bytes.fromhex(path)))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
