#!/usr/bin/env python3
"""Independent reader and writer of torrent files for the torrent parser's tests.

  torrent_tool.py inspect FILE
      prints "hash <hex sha1 of the info value's bytes>", "name <hex of info.name>" and one
      "file <length> <hex of the path elements joined by '/'>" line per file (a single-file
      torrent prints its name as the path).
  torrent_tool.py write LAYOUT OUT
      writes the torrent described by the Python literal in LAYOUT (a dict whose byte strings and
      numbers are bencoded as they stand; text values are encoded with the codec named by the
      layout's "_codec" key, default utf-8, or by the first element of a (codec, text) pair) to OUT
      and prints its "hash" line.
"""
import ast
import hashlib
import sys


def decode(data, pos=0):
    """Returns (value, end) of the bencoded value at pos; dictionaries keep their keys as bytes."""
    c = data[pos:pos + 1]
    if c == b"i":
        end = data.index(b"e", pos)
        return int(data[pos + 1:end]), end + 1
    if c == b"l":
        pos += 1
        items = []
        while data[pos:pos + 1] != b"e":
            item, pos = decode(data, pos)
            items.append(item)
        return items, pos + 1
    if c == b"d":
        pos += 1
        items = {}
        while data[pos:pos + 1] != b"e":
            key, pos = decode(data, pos)
            start = pos
            value, pos = decode(data, pos)
            items[key] = value
            if key == b"info":
                items[b"__info_bytes__"] = data[start:pos]
        return items, pos + 1
    colon = data.index(b":", pos)
    length = int(data[pos:colon])
    return data[colon + 1:colon + 1 + length], colon + 1 + length


def encode(value, codec):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, tuple):  # (codec, text): a text in a codec of its own
        return encode(value[1].encode(value[0]), codec)
    if isinstance(value, str):
        value = value.encode(codec)
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(encode(v, codec) for v in value) + b"e"
    if isinstance(value, dict):
        pairs = []
        for k, v in value.items():
            kb = k.encode("ascii") if isinstance(k, str) else k
            pairs.append((kb, encode(v, codec)))
        pairs.sort()
        return b"d" + b"".join(encode(k, codec) + v for k, v in pairs) + b"e"
    raise TypeError(type(value))


def inspect(path):
    root, _ = decode(open(path, "rb").read())
    info = root[b"info"]
    print("hash", hashlib.sha1(root[b"__info_bytes__"]).hexdigest())
    print("name", info[b"name"].hex())
    if b"length" in info:
        print("file", info[b"length"], info[b"name"].hex())
    else:
        for f in info[b"files"]:
            print("file", f[b"length"], b"/".join(f[b"path"]).hex())


def write(layout_path, out_path):
    layout = ast.literal_eval(open(layout_path, encoding="utf-8").read())
    codec = layout.pop("_codec", "utf-8")
    data = encode(layout, codec)
    open(out_path, "wb").write(data)
    root, _ = decode(data)
    if b"__info_bytes__" in root:
        print("hash", hashlib.sha1(root[b"__info_bytes__"]).hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "inspect":
        inspect(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3])
