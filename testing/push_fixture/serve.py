#!/usr/bin/env python3
"""The push service's stand-in for tests, the tour and `make run`: hands a device its token and
delivers the messages it is asked to send, on 127.0.0.1 only.

Usage: serve.py --port-file FILE [--port N] [--log FILE]
       serve.py send --port-file FILE [--alert TEXT] [--badge N] [--sound NAME] [--token HEX]

The port (picked by the system) is written to the port file once the server listens. The second
form sends one message through the server whose port the file names and prints its answer.

What it answers:
  GET  /register?device=ID     the device's token: 64 hexadecimal digits, the same for the same
                               device id at every start (a digest of the id)
  GET  /wait?token=HEX[&timeout=S]
                               the oldest message waiting for that token, as soon as there is
                               one: "badge=N" (N is -1 when the message sets no badge), a line
                               feed, then the payload as the tablet OS describes its dictionary
                               ({ aps = { alert = "..."; badge = N; sound = ...; }; }, strings
                               quoted where they need it, non-ASCII as \\Uxxxx); 204 when none
                               came within S seconds (default 20, at most 60); 404 for a token
                               it never gave
  POST /send                   a message (form fields or a JSON object): alert, badge, sound,
                               and token (default: every device that registered); answers
                               "sent N" (the devices it was queued for)
  GET  /_devices               {"devices": [{"device", "token", "waiting", "delivered"}...]}
The log has one JSON line per request: method, path, query, status, and for /send the message.
"""
import argparse
import hashlib
import json
import os
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def token_for(device):
    return hashlib.sha256(("lumbra-push:" + device).encode()).hexdigest()


def describe_string(text):
    """A string as the tablet OS's dictionary description shows it."""
    if text and all(c.isascii() and (c.isalnum() or c in "_.") for c in text):
        return text
    out = []
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif ord(c) < 0x80:
            out.append(c)
        else:
            for unit in c.encode("utf-16-be").hex(), :
                for i in range(0, len(unit), 4):
                    out.append("\\U" + unit[i:i + 4])
    return '"' + "".join(out) + '"'


def describe(message):
    """The payload's description text: the "aps" dictionary with its keys in order."""
    lines = ["{", "    aps =     {"]
    if "alert" in message:
        lines.append("        alert = %s;" % describe_string(message["alert"]))
    if "badge" in message:
        lines.append("        badge = %d;" % message["badge"])
    if "sound" in message:
        lines.append("        sound = %s;" % describe_string(message["sound"]))
    lines += ["    };", "}"]
    return "\n".join(lines)


class State:
    def __init__(self, log_path):
        self.cond = threading.Condition()
        self.devices = {}  # token -> {"device", "queue", "delivered"}
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None

    def write_log(self, entry):
        if self.log:
            with self.cond:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/plain; charset=utf-8"):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def serve(self):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        entry = {"method": self.command, "path": path, "query": parts.query}
        status, body, kind = 404, "not here\n", "text/plain; charset=utf-8"
        st = self.state
        if self.command == "GET" and path == "/register":
            device = query.get("device", [""])[0]
            if device:
                token = token_for(device)
                with st.cond:
                    st.devices.setdefault(token, {"device": device, "queue": [], "delivered": 0})
                    st.cond.notify_all()
                status, body = 200, token
            else:
                status, body = 400, "no device\n"
        elif self.command == "GET" and path == "/wait":
            token = query.get("token", [""])[0]
            try:
                timeout = min(max(float(query.get("timeout", ["20"])[0]), 0.0), 60.0)
            except ValueError:
                timeout = 20.0
            deadline = time.monotonic() + timeout
            with st.cond:
                dev = st.devices.get(token)
                if dev is not None:
                    while not dev["queue"] and time.monotonic() < deadline:
                        st.cond.wait(deadline - time.monotonic())
                    if dev["queue"]:
                        message = dev["queue"].pop(0)
                        dev["delivered"] += 1
                        status = 200
                        body = "badge=%d\n%s" % (message.get("badge", -1), describe(message))
                    else:
                        status, body = 204, ""
        elif self.command == "POST" and path == "/send":
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length).decode("utf-8", "replace")
            try:
                fields = json.loads(raw) if raw.lstrip().startswith("{") else \
                    {k: v[0] for k, v in parse_qs(raw, keep_blank_values=True).items()}
                message = {}
                if "alert" in fields:
                    message["alert"] = str(fields["alert"])
                if "badge" in fields and str(fields["badge"]) != "":
                    message["badge"] = int(fields["badge"])
                if "sound" in fields:
                    message["sound"] = str(fields["sound"])
                token = str(fields.get("token", ""))
            except (ValueError, TypeError) as e:
                status, body, message, token = 400, "bad message: %s\n" % e, None, ""
            if message is not None:
                with st.cond:
                    targets = [token] if token else list(st.devices)
                    sent = 0
                    for t in targets:
                        if t in st.devices:
                            st.devices[t]["queue"].append(message)
                            sent += 1
                    st.cond.notify_all()
                status, body = 200, "sent %d\n" % sent
                entry["message"] = message
        elif self.command == "GET" and path == "/_devices":
            with st.cond:
                devices = [{"device": d["device"], "token": t, "waiting": len(d["queue"]),
                            "delivered": d["delivered"]} for t, d in st.devices.items()]
            status, body, kind = 200, json.dumps({"devices": devices}), "application/json"
        entry["status"] = status
        st.write_log(entry)
        self.reply(status, body, kind)

    do_GET = serve
    do_POST = serve


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a device that hangs up while it waits is no error here


def send(args):
    with open(args.port_file) as f:
        port = int(f.read().strip())
    fields = {}
    for name in ("alert", "badge", "sound", "token"):
        value = getattr(args, name)
        if value is not None:
            fields[name] = value
    request = urllib.request.Request("http://127.0.0.1:%d/send" % port,
                                     data=json.dumps(fields).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as answer:
        sys.stdout.write(answer.read().decode())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "send":
        ap = argparse.ArgumentParser(prog="serve.py send")
        ap.add_argument("--port-file", required=True)
        ap.add_argument("--alert")
        ap.add_argument("--badge", type=int)
        ap.add_argument("--sound")
        ap.add_argument("--token")
        return send(ap.parse_args(sys.argv[2:]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    a = ap.parse_args()
    server = Server(("127.0.0.1", a.port), Handler)
    Handler.state = State(a.log)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
