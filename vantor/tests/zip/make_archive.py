#!/usr/bin/env python3
"""Writes the archives the extraction tests use: make_archive.py CASE OUT.zip [ARGS].

Names that the zip command will not store (GBK bytes, '\\', "../", absolute paths, links) are
written with Python's zipfile; GBK names are written as an ASCII placeholder of the same length
and patched in afterwards, since zipfile stores any non-ASCII name as UTF-8. Lying headers are
patched bytes of a sound archive.
"""
import struct
import sys
import zipfile

LOCAL_SIG = b"PK\x03\x04"
CENTRAL_SIG = b"PK\x01\x02"


def entry(name, data=b"", link=False, directory=False):
    info = zipfile.ZipInfo(name, date_time=(2012, 5, 17, 10, 30, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    if link:
        info.external_attr = (0o120777 << 16)
    elif directory:
        info.external_attr = (0o40755 << 16) | 0x10
    else:
        info.external_attr = (0o100644 << 16)
    return info, data


def write(out, entries):
    with zipfile.ZipFile(out, "w") as z:
        for info, data in entries:
            z.writestr(info, data)


def patch_all(out, old, new):
    data = open(out, "rb").read()
    assert data.count(old) >= 2, (old, data.count(old))
    open(out, "wb").write(data.replace(old, new))


def patch_field(out, name, local_offset, central_offset, fmt, value):
    """Sets one field of the named entry in its local header and its central record."""
    data = bytearray(open(out, "rb").read())
    raw = name.encode()
    for sig, offset, name_at in ((LOCAL_SIG, local_offset, 30), (CENTRAL_SIG, central_offset, 46)):
        pos = data.find(sig)
        while pos >= 0:
            length = struct.unpack_from("<H", data, pos + (26 if sig == LOCAL_SIG else 28))[0]
            if bytes(data[pos + name_at:pos + name_at + length]) == raw:
                struct.pack_into(fmt, data, pos + offset, value)
            pos = data.find(sig, pos + 4)
    open(out, "wb").write(bytes(data))


def main():
    case, out = sys.argv[1], sys.argv[2]
    gbk_name = "中文影片.txt".encode("gbk")
    if case == "hostile":
        write(out, [
            entry("../escape.txt", b"up"),
            entry("/tmp/absolute.txt", b"abs"),
            entry("a/../../z.txt", b"dots"),
            entry("sub\\..\\..\\w.txt", b"backslash dots"),
            entry("link", b"../../outside", link=True),
            entry("dir/linked", b"/etc/passwd", link=True),
            entry("a//b.txt", b"empty component"),
            entry("ok.txt", b"fine"),
            entry("nested/", directory=True),
            entry("nested/inner.txt", b"inner"),
        ])
    elif case in ("names", "names_too_long"):
        # Names valid on Linux that other systems refuse, and a link to one of them; the second
        # case adds a name longer than a file system's 255 bytes.
        entries = [
            entry("Ep 1: Pilot.mkv", b"pilot"),
            entry("what?.txt", b"question"),
            entry("latest.mkv", b"Ep 1: Pilot.mkv", link=True),
        ]
        if case == "names_too_long":
            entries.append(entry("n" * 300 + ".txt", b"long"))
        write(out, entries)
    elif case == "links":
        # Links that stay inside (one reached through another), and links that would lead out,
        # directly or by climbing from where a link really lies.
        write(out, [
            entry("films/ep1.mkv", b"episode one"),
            entry("latest.mkv", b"films/ep1.mkv", link=True),
            entry("films/top", b"..", link=True),
            entry("films/top/through.txt", b"through a link"),
            entry("films/chain", b"top/../..", link=True),
            entry("here", b".", link=True),
            entry("here/up", b"..", link=True),
            entry("out", b"../outside", link=True),
            entry("films/out", b"../../outside", link=True),
        ])
    elif case == "gbk":
        placeholder = "P" * len(gbk_name)
        write(out, [
            entry(placeholder, b"gbk name"),
            entry("folder\\inside\\file.txt", b"backslashes"),
            entry("中文目录/utf8.txt", b"utf-8 name"),
        ])
        patch_all(out, placeholder.encode(), gbk_name)
    elif case == "sized":
        # ARGS: count size: entries f000.bin ... of size bytes each, stored so they are not
        # squeezed to nothing and reading costs what writing does.
        count, size = int(sys.argv[3]), int(sys.argv[4])
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as z:
            block = bytes(range(256)) * 16
            for i in range(count):
                data = (block * (size // len(block) + 1))[:size]
                z.writestr("f%03d.bin" % i, data)
    elif case == "bench":
        # ARGS: count size: deflated entries half random, half text, as films and subtitles
        # squeeze unevenly.
        import random
        count, size = int(sys.argv[3]), int(sys.argv[4])
        text = b"00:01:02,345 --> 00:01:04,567 a line of subtitle text\n"
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            for i in range(count):
                rnd = random.Random(i).randbytes(size // 2)
                data = (rnd + text * (size // len(text) + 1))[:size]
                z.writestr("film/part%03d.bin" % i, data)
    elif case == "lying_small":
        write(out, [entry("ok.txt", b"fine"), entry("big.bin", b"A" * 100000)])
        patch_field(out, "big.bin", 22, 24, "<I", 100)
    elif case == "lying_large":
        write(out, [entry("big.bin", b"A" * 100000)])
        patch_field(out, "big.bin", 22, 24, "<I", 5000000)
    elif case == "declared_huge":
        # Two entries that each claim 3 GiB: 6 GiB in all, more than 32 bits hold.
        write(out, [entry("one.bin", b"1" * 1000), entry("two.bin", b"2" * 1000)])
        patch_field(out, "one.bin", 22, 24, "<I", 0xC0000000)
        patch_field(out, "two.bin", 22, 24, "<I", 0xC0000000)
    elif case == "bad_crc":
        write(out, [entry("ok.txt", b"fine"), entry("data.bin", b"B" * 50000)])
        patch_field(out, "data.bin", 14, 16, "<I", 0x12345678)
    elif case == "plain":
        write(out, [entry("a.txt", b"alpha"), entry("b/c.txt", b"charlie")])
    elif case == "empty":
        write(out, [])
    else:
        sys.exit("unknown case " + case)


if __name__ == "__main__":
    main()
