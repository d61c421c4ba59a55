#!/usr/bin/env python3
"""Independent computation of the task eigenvalues for the task-record tests.

  task_eigenvalue.py url URL          prints the 20-byte URL eigenvalue in hex
  task_eigenvalue.py name FOLDER NAME prints the file-name eigenvalue as a decimal number
Arguments are taken as UTF-8 bytes.
"""
import struct
import sys


def signed(b):
    return b - 256 if b >= 128 else b


def url_hash(data):
    h = 0
    for b in data:
        h = ((h << 4) + signed(b)) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h &= ~g & 0xFFFFFFFF
    return h & 0x7FFFFFFF


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def main():
    args = [a.encode("utf-8", "surrogateescape") for a in sys.argv[2:]]
    if sys.argv[1] == "url":
        url = args[0]
        total = sum(signed(b) for b in url) & 0xFFFFFFFF
        print(struct.pack("<III8x", len(url), url_hash(url), total).hex())
    else:
        folder, name = args
        print((url_hash(name) & 0xFFFF) << 16 | crc16_x25(folder + name))


main()
