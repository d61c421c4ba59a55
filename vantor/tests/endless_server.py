"""A stand-in whose answers never end, for the tests of the client's download bounds.

Usage: endless_server.py PORT_FILE [LOG_FILE]

Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens) and answers every GET by
the start of its path:
  /fast/...  200 and a body without end, as fast as the line takes it
  /slow/...  200 and a body without end, a KiB every 50 ms (under every size bound for minutes)
  /big/...   200 and 3 MiB behind a Content-Length that says so
  /huge/...  200 and 9 MiB behind a Content-Length that says so
Each request line is appended to LOG_FILE when one is given.
"""
import os
import socket
import sys
import threading
import time

MIB = 1 << 20
SIZES = {b"/big/": 3 * MIB, b"/huge/": 9 * MIB}
log_lock = threading.Lock()


def log(line):
    if len(sys.argv) < 3:
        return
    with log_lock, open(sys.argv[2], "ab") as f:
        f.write(line + b"\n")


def serve(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            got = c.recv(4096)
            if not got:
                return
            data += got
        line = data.split(b"\r\n", 1)[0]
        log(line)
        path = line.split(b" ")[1] if b" " in line else b"/"
        for prefix, size in SIZES.items():
            if path.startswith(prefix):
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                chunk = b"x" * MIB
                for _ in range(size // MIB):
                    c.sendall(chunk)
                return
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
                  b"<main_frame>")
        slow = path.startswith(b"/slow/")
        while True:
            c.sendall(b"<tabs></tabs>" * (80 if slow else 5000))
            if slow:
                time.sleep(0.05)
    except OSError:
        pass
    finally:
        c.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    with open(sys.argv[1] + ".part", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(sys.argv[1] + ".part", sys.argv[1])
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
