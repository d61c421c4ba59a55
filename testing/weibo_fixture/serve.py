#!/usr/bin/python3
"""The microblog services' stand-in for tests: Sina Weibo (OAuth 2.0 with an authorisation code)
and Tencent Weibo (OAuth 1.0, every signature checked with oauthlib) on 127.0.0.1.

One port answers both TLS and plain HTTP: the first byte of each connection decides (0x16 opens
a TLS handshake), since the clients reach the authorisation and token steps over https and
Tencent's posts over http on the same host setting. The certificate and key are made by the test
(openssl, a test CA).

Control requests (plain or TLS):
  GET  /_log            every request so far as a JSON list (see `record`)
  POST /_fail?status=N  the next post (either service) answers HTTP N
Writes its port to --port-file once it listens.
"""
import argparse
import json
import secrets
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from oauthlib.oauth1.rfc5849 import signature as oauth_sig

SINA_BOUNDARY = "293iosfksdfkiowjksdf31jsiuwq003s02dsaffafass3qw"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.log = []
        self.fail_next = 0
        self.sina_codes = set()
        self.sina_tokens = set()
        self.request_tokens = {}  # token -> (secret, verifier or None)
        self.access_tokens = {}  # token -> secret


def parse_multipart(body, boundary):
    """Fields {name: str} and files {name: (filename, content_type, bytes)}; None when malformed."""
    delim = b"--" + boundary.encode()
    if not body.startswith(delim):
        return None
    fields, files = {}, {}
    for chunk in body.split(delim)[1:]:
        if chunk.startswith(b"--"):
            break
        if not chunk.startswith(b"\r\n"):
            return None
        chunk = chunk[2:]
        head, sep, data = chunk.partition(b"\r\n\r\n")
        if not sep:
            return None
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = headers.get("content-disposition", "")
        params = {}
        for part in disp.split(";")[1:]:
            k, _, v = part.strip().partition("=")
            params[k] = v.strip('"')
        name = params.get("name")
        if name is None:
            return None
        if "filename" in params:
            files[name] = (params["filename"], headers.get("content-type", ""), data)
        else:
            fields[name] = data.decode("utf-8")
    return fields, files


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    # --- plumbing ---
    def reply(self, status, body, ctype="text/plain; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return status

    def reply_json(self, status, obj):
        return self.reply(status, json.dumps(obj), "application/json; charset=utf-8")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def uri(self):
        scheme = "https" if self.server_tls else "http"
        return "%s://%s%s" % (scheme, self.headers.get("Host", ""), urlsplit(self.path).path)

    def record(self, entry):
        entry.setdefault("method", self.command)
        entry.setdefault("path", urlsplit(self.path).path)
        entry.setdefault("tls", self.server_tls)
        with self.server.state.lock:
            self.server.state.log.append(entry)

    def take_fail(self):
        with self.server.state.lock:
            status, self.server.state.fail_next = self.server.state.fail_next, 0
        return status

    def check_oauth(self, params, token_secret):
        """True when params (list of pairs, oauth_signature among them) carry a valid
        HMAC-SHA1 signature of the consumer secret and token_secret for this request."""
        sig = [v for k, v in params if k == "oauth_signature"]
        if len(sig) != 1:
            return False
        p = dict(params)
        if p.get("oauth_consumer_key") != self.server.state.args.tencent_key:
            return False
        if p.get("oauth_signature_method") != "HMAC-SHA1" or p.get("oauth_version") != "1.0":
            return False
        if not p.get("oauth_nonce") or not p.get("oauth_timestamp", "").isdigit():
            return False

        class Req:
            pass

        r = Req()
        r.params = [(k, v) for k, v in params if k != "oauth_signature"]
        r.uri = self.uri()
        r.http_method = self.command
        r.signature = sig[0]
        return oauth_sig.verify_hmac_sha1(r, self.server.state.args.tencent_secret, token_secret)

    # --- dispatch ---
    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        path = urlsplit(self.path).path
        query = urlsplit(self.path).query
        table = {
            "/_log": self.control_log,
            "/_fail": self.control_fail,
            "/oauth2/authorize": self.sina_authorize,
            "/oauth2/access_token": self.sina_access_token,
            "/2/statuses/update.json": self.sina_update,
            "/2/statuses/upload.json": self.sina_upload,
            "/cgi-bin/request_token": self.tencent_request_token,
            "/cgi-bin/authorize": self.tencent_authorize,
            "/cgi-bin/access_token": self.tencent_access_token,
            "/api/t/add": self.tencent_add,
            "/api/t/add_pic": self.tencent_add_pic,
        }
        fn = table.get(path)
        if fn is None:
            self.body()
            self.record({"status": 404})
            self.reply(404, "not found")
            return
        fn(query)

    # --- control ---
    def control_log(self, query):
        with self.server.state.lock:
            data = json.dumps(self.server.state.log)
        self.reply(200, data, "application/json")

    def control_fail(self, query):
        self.body()
        status = int(dict(parse_qsl(query)).get("status", "400"))
        with self.server.state.lock:
            self.server.state.fail_next = status
        self.reply(200, "ok")

    # --- Sina ---
    def sina_authorize(self, query):
        st = self.server.state
        q = dict(parse_qsl(query, keep_blank_values=True))
        ok = (q.get("client_id") == st.args.sina_key and q.get("response_type") == "code"
              and q.get("redirect_uri") == "http://" and self.server_tls)
        if not ok:
            self.record({"service": "sina", "step": "authorize", "status": 400, "query": q})
            self.reply(400, "<html><body><p>bad request</p></body></html>", "text/html")
            return
        code = secrets.token_hex(12)
        with st.lock:
            st.sina_codes.add(code)
        self.record({"service": "sina", "step": "authorize", "status": 200, "query": q,
                     "issued": {"code": code}})
        page = ('<html><head><title>Sina Weibo</title></head><body><p>Allow access</p>'
                '<a href="http://?code=%s">Allow</a></body></html>' % code)
        self.reply(200, page, "text/html; charset=utf-8")

    def sina_access_token(self, query):
        st = self.server.state
        raw = self.body()
        f = dict(parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
        with st.lock:
            code_ok = f.get("code") in st.sina_codes
            if code_ok:
                st.sina_codes.discard(f.get("code"))
        ok = (self.command == "POST" and self.server_tls and f.get("client_id") == st.args.sina_key
              and f.get("client_secret") == st.args.sina_secret
              and f.get("grant_type") == "authorization_code"
              and f.get("redirect_uri") == "http://" and code_ok)
        if not ok:
            self.record({"service": "sina", "step": "access_token", "status": 400})
            self.reply_json(400, {"error": "invalid_grant", "error_code": 21325})
            return
        token = "2.00" + secrets.token_hex(14)
        with st.lock:
            st.sina_tokens.add(token)
        self.record({"service": "sina", "step": "access_token", "status": 200,
                     "issued": {"access_token": token}})
        self.reply_json(200, {"access_token": token, "remind_in": "157679999",
                              "expires_in": 157679999, "uid": "1904178193"})

    def sina_post_answer(self, entry, ok):
        fail = self.take_fail()
        status = fail if fail else (200 if ok else 400)
        entry["status"] = status
        self.record(entry)
        if status == 200:
            self.reply_json(200, {"id": 3426862436432150, "text": entry.get("fields", {}).get("status", "")})
        else:
            self.reply_json(status, {"error": "rejected", "error_code": 21301})

    def sina_update(self, query):
        st = self.server.state
        raw = self.body()
        ctype = self.headers.get("Content-Type", "")
        f = dict(parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
        with st.lock:
            token_ok = f.get("access_token") in st.sina_tokens
        ok = (self.command == "POST" and self.server_tls and token_ok
              and ctype.startswith("application/x-www-form-urlencoded"))
        fields = {k: v for k, v in f.items() if k != "access_token"}
        self.sina_post_answer({"service": "sina", "step": "update", "token_ok": token_ok,
                               "fields": fields}, ok)

    def sina_upload(self, query):
        st = self.server.state
        raw = self.body()
        ctype = self.headers.get("Content-Type", "")
        parsed = None
        if ctype == "multipart/form-data; boundary=" + SINA_BOUNDARY:
            parsed = parse_multipart(raw, SINA_BOUNDARY)
        entry = {"service": "sina", "step": "upload", "multipart": parsed is not None}
        ok = False
        if parsed is not None:
            fields, files = parsed
            with st.lock:
                entry["token_ok"] = fields.get("access_token") in st.sina_tokens
            entry["fields"] = {k: v for k, v in fields.items() if k != "access_token"}
            pic = files.get("pic")
            if pic is not None:
                entry["pic"] = {"filename": pic[0], "content_type": pic[1], "size": len(pic[2]),
                                "png": pic[2].startswith(b"\x89PNG\r\n\x1a\n"),
                                "hex": pic[2].hex()}
            ok = (self.command == "POST" and self.server_tls and entry["token_ok"]
                  and pic is not None)
        self.sina_post_answer(entry, ok)

    # --- Tencent ---
    def tencent_request_token(self, query):
        st = self.server.state
        self.body()
        params = parse_qsl(query, keep_blank_values=True)
        p = dict(params)
        ok = (self.command == "GET" and self.server_tls and "oauth_token" not in p
              and p.get("oauth_callback") == "null" and self.check_oauth(params, None))
        if not ok:
            self.record({"service": "tencent", "step": "request_token", "status": 401,
                         "signature_ok": False})
            self.reply(401, "errcode=1&msg=check sign error")
            return
        token, secret = secrets.token_hex(16), secrets.token_hex(16)
        with st.lock:
            st.request_tokens[token] = [secret, None]
        self.record({"service": "tencent", "step": "request_token", "status": 200,
                     "signature_ok": True, "issued": {"oauth_token": token,
                                                      "oauth_token_secret": secret}})
        self.reply(200, "oauth_token=%s&oauth_token_secret=%s&oauth_callback_confirmed=true"
                   % (token, secret))

    def tencent_authorize(self, query):
        st = self.server.state
        q = dict(parse_qsl(query, keep_blank_values=True))
        token = q.get("oauth_token", "")
        verifier = "%06d" % secrets.randbelow(1000000)
        with st.lock:
            known = token in st.request_tokens
            if known:
                st.request_tokens[token][1] = verifier
        if not known or not self.server_tls:
            self.record({"service": "tencent", "step": "authorize", "status": 400})
            self.reply(400, "<html><body><p>bad token</p></body></html>", "text/html")
            return
        self.record({"service": "tencent", "step": "authorize", "status": 200,
                     "issued": {"oauth_verifier": verifier}})
        page = ('<html><head><title>Tencent Weibo</title></head><body><p>Allow access</p>'
                '<a href="http://127.0.0.1/cgi-bin/authorized?oauth_token=%s&v=%s">Allow</a>'
                '</body></html>' % (token, verifier))
        self.reply(200, page, "text/html; charset=utf-8")

    def tencent_access_token(self, query):
        st = self.server.state
        self.body()
        params = parse_qsl(query, keep_blank_values=True)
        p = dict(params)
        token = p.get("oauth_token", "")
        with st.lock:
            pending = st.request_tokens.get(token)
        sig_ok = pending is not None and self.check_oauth(params, pending[0])
        ok = (self.command == "GET" and self.server_tls and sig_ok and pending[1] is not None
              and p.get("oauth_verifier") == pending[1])
        if not ok:
            self.record({"service": "tencent", "step": "access_token", "status": 401,
                         "signature_ok": sig_ok})
            self.reply(401, "errcode=1&msg=check sign error")
            return
        access, secret = secrets.token_hex(16), secrets.token_hex(16)
        with st.lock:
            del st.request_tokens[token]
            st.access_tokens[access] = secret
        self.record({"service": "tencent", "step": "access_token", "status": 200,
                     "signature_ok": True,
                     "issued": {"oauth_token": access, "oauth_token_secret": secret}})
        self.reply(200, "oauth_token=%s&oauth_token_secret=%s&name=tester" % (access, secret))

    def tencent_post(self, step, params, entry):
        st = self.server.state
        p = dict(params)
        with st.lock:
            secret = st.access_tokens.get(p.get("oauth_token", ""))
        sig_ok = secret is not None and self.check_oauth(params, secret)
        entry.update({"service": "tencent", "step": step, "signature_ok": sig_ok,
                      "fields": {k: v for k, v in p.items() if not k.startswith("oauth_")}})
        fail = self.take_fail()
        status = fail if fail else (200 if sig_ok and self.command == "POST" else 401)
        entry["status"] = status
        self.record(entry)
        if status == 200:
            self.reply_json(200, {"errcode": 0, "msg": "ok", "ret": 0,
                                  "data": {"id": "12345", "time": 1300000000}})
        else:
            self.reply_json(status, {"errcode": 1, "msg": "rejected", "ret": 3})

    def tencent_add(self, query):
        raw = self.body()
        ctype = self.headers.get("Content-Type", "")
        params = parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True)
        self.tencent_post("add", params, {"form": ctype.startswith("application/x-www-form-urlencoded")})

    def tencent_add_pic(self, query):
        raw = self.body()
        ctype = self.headers.get("Content-Type", "")
        entry = {"multipart": False}
        params = []
        marker = "multipart/form-data; boundary="
        if ctype.startswith(marker):
            parsed = parse_multipart(raw, ctype[len(marker):].strip('"'))
            if parsed is not None:
                fields, files = parsed
                entry["multipart"] = True
                params = list(fields.items())
                pic = files.get("pic")
                if pic is not None:
                    entry["pic"] = {"filename": pic[0], "content_type": pic[1],
                                    "size": len(pic[2]),
                                    "png": pic[2].startswith(b"\x89PNG\r\n\x1a\n"),
                                    "hex": pic[2].hex()}
        self.tencent_post("add_pic", params, entry)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, state, context):
        super().__init__(addr, Handler)
        self.state = state
        self.context = context

    def process_request_thread(self, request, client_address):
        # The first byte decides: a TLS handshake record, or plain HTTP.
        tls = False
        try:
            request.settimeout(30)
            first = request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                request = self.context.wrap_socket(request, server_side=True)
                tls = True
        except (OSError, ssl.SSLError):
            self.shutdown_request(request)
            return
        request.settimeout(None)
        try:
            self.finish_request_tls(request, client_address, tls)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)

    def finish_request_tls(self, request, client_address, tls):
        handler = Handler.__new__(Handler)
        handler.server_tls = tls
        Handler.__init__(handler, request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--sina-key", required=True)
    ap.add_argument("--sina-secret", required=True)
    ap.add_argument("--tencent-key", required=True)
    ap.add_argument("--tencent-secret", required=True)
    args = ap.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", args.port), State(args), context)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    main()
