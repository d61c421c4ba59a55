#!/usr/bin/env python3
"""The catalogue and service servers' stand-in for tests, benchmarks and `make run`: serves a
catalogue on 127.0.0.1 with its own address in its documents, and pictures.

Usage: serve.py --port-file FILE [--port N] [--docs DIR | --fixture] [--pictures DIR] [--log FILE]
                [--clips DIR] [--newer-version]

By default it serves the demo catalogue of demo_catalogue.py (a home channel, three category
channels over 72 films and series, the search tab); --fixture serves the documents of
gen_catalogue.py that the parsers' tests list, and --docs a folder made beforehand by either.
A documents folder that holds "films.json" (the demo's film table) answers the movie lists by
their selection codes, the searches and the suggestions from that table.

The port (picked by the system) is written to the port file once the server listens. Every
"http://<name>.test/" address of the documents becomes "http://127.0.0.1:<port>/<name>.test/".

What it answers (paths without their query):
  /xml3_7/main_frame.cxml                 main frame
  /catalogue.test/xml/tab_0.cxml          home page frame; tab_4 the search page; other tabs the
                                          category filter frame ("tab_<n>.cxml" of the documents
                                          folder when it holds one)
  /catalogue.test/rmd_app.cxml            recommended apps
  /c.test/q                               movie list (any selection and page)
  /catalogue.test/movie/<id>/detail.cxml  detail of film <id> (also /mid_location?mid=<id>), whose
                                          episode list is /catalogue.test/ep/<id>, comments
                                          /catalogue.test/movie/<id>/comments.cxml and related
                                          list /catalogue.test/movie/<id>/rel.cxml; a film's own copy of one of
                                          these ("detail_<id>.cxml" ...) in --docs is served
                                          in place of the shared one
  /c.test/m/<id>                          detail of film <id> (the lists' detail addresses; also
                                          <id>.xml, the web pages' film links)
  /s.test/search                          search result;  /Ipad_word_relate  suggestions
  /AdDispatch                             act=1 video ads, act=0 home-page ads, POST invalid ads
  /app_config.xml                         the settings document (every element at a default)
  /host.cxml                              the host table: "media.lumbra.test" to 127.0.0.1
  /ipad_version                           the version answer naming the asking version ("ver"):
                                          this version is the latest (prompt kind 0); with
                                          --newer-version a newer one is out (prompt kind 1)
  /movie_rating/rating.php                a rating upload (POST): "ok"
  /tj.test/...                            ad reports and tracker reports (POST): "ok"
  /web.test/<name>.html                   the demo web site's pages (demo_catalogue.web_page: the
                                          festival page with its film links, the apps pages); any
                                          other name a small page (text/html) naming its path
  any other path ending in .jpg or .png   a picture: <pictures>/<path> when that file exists (a
                                          "@2x" path falls back to its plain picture), else a
                                          small PNG made here
With --clips, every film address ending in .mp4 (play, download and ad addresses) is answered
with one of the .mp4 files of that folder, picked by the path (byte ranges are honoured).
Documents carry Last-Modified (one date per path, moved on by /_touch); a request whose
If-Modified-Since equals it gets 304. The demo catalogue's documents name the server's own
address, which changes with its port from one start to the next: their dates are moved on by the
port's number of seconds, so a client that kept copies naming another port fetches them anew
instead of being told they did not change (the fixture's documents keep their fixed dates). Documents are sent gzip-compressed to a client that
accepts gzip.

Control (POST, JSON body):
  /_fault  {"path": prefix, "status": n, "delay": seconds, "cut": bytes sent before closing
           (the full Content-Length announced), "bad_gzip": true, "wrong_length": n (added to
           the Content-Length), "body": text sent in place of the document, "count": answers it
           applies to (default: until cleared)}; {"path": prefix, "clear": true} removes it. A
           film address answered from --clips takes only the status of a fault.
  /_touch  {"path": path} moves the path's Last-Modified on by one day
  /_stats  (GET) {"requests": n, "max_in_flight": n, "max_pictures_in_flight": n} (the high marks
           of requests answered at once, all of them and pictures alone)
The log has one JSON line per request: method, path, query, ims (If-Modified-Since or ""),
gzip (the client accepts it), status and the body bytes sent.
"""
import argparse
import email.utils
import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_catalogue  # noqa: E402

BASE_TIME = 1700000000


APP_CONFIG = """<?xml version="1.0" encoding="utf-8"?>
<app_config>
  <loading_min_timeout value="2"/>
  <loading_max_timeout value="5"/>
  <download_speed value="0"/>
</app_config>
"""

HOST_TABLE = """<?xml version="1.0" encoding="utf-8"?>
<hosts>
  <domain value="media.lumbra.test"/>
  <ip value="127.0.0.1"/>
</hosts>
"""

VERSION_ANSWER = """<?xml version="1.0" encoding="utf-8"?>
<version_control>
  <latest_version>%s</latest_version>
  <this_version>%s</this_version>
  <value>%d</value>
  <data>2026-12-01</data>
  <latest_url>http://127.0.0.1/lumbra-hd/latest</latest_url>
  <message>A new version is out</message>
  <introduction>Faster pages</introduction>
  <description>Fixes</description>
</version_control>
"""


class State:
    def __init__(self, docs, pictures, log_path):
        self.docs, self.pictures = docs, pictures
        self.lock = threading.Lock()
        self.faults = []  # [prefix, fault], newest first
        self.touched = {}
        self.in_flight = self.max_in_flight = self.requests = 0
        self.pictures_in_flight = self.max_pictures_in_flight = 0
        self.log = open(log_path, "a", encoding="utf-8") if log_path else None
        self.base = ""
        self.clips = None
        self.newer_version = False
        self.date_offset = 0
        self.films = None
        path = os.path.join(docs, "films.json")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                self.films = json.load(f)

    def fault_for(self, path):
        with self.lock:
            for entry in self.faults:
                prefix, fault = entry
                if path.startswith(prefix):
                    if "count" in fault:
                        fault["count"] -= 1
                        if fault["count"] <= 0:
                            self.faults.remove(entry)
                    return dict(fault)
        return None

    def last_modified(self, path):
        with self.lock:
            days = self.touched.get(path, 0)
        return email.utils.formatdate(BASE_TIME + days * 86400 + self.date_offset, usegmt=True)


def png_picture(seed):
    """A 16 x 12 RGB PNG whose colour depends on the seed text."""
    h = zlib.crc32(seed.encode())
    r, g, b = h & 0xFF, (h >> 8) & 0xFF, (h >> 16) & 0xFF
    rows = b"".join(b"\x00" + bytes([r, g, b]) * 16 for _ in range(12))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 12, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def doc(self, name, film=None):
        with open(os.path.join(self.state.docs, name), encoding="utf-8") as f:
            text = f.read()
        if film is not None:
            text = text.replace("http://catalogue.test/ep?", "http://catalogue.test/ep/%s?" % film)
            text = text.replace("http://catalogue.test/rel.cxml", "http://catalogue.test/movie/%s/rel.cxml" % film)
            text = text.replace("4242", film)
        return re.sub(r"http://([a-z0-9]+)\.test/", lambda m: "%s/%s.test/" % (self.state.base, m.group(1)), text).encode()

    def own_doc(self, name, film):
        """A film's own copy of a document ("detail_<id>.cxml" beside "detail.cxml") when the
        documents folder holds one."""
        own = "%s_%s.cxml" % (name[:-len(".cxml")], film)
        return own if film.isdigit() and os.path.isfile(os.path.join(self.state.docs, own)) else name

    def from_films(self, path, query):
        """A movie list, search result or suggestion list made from the film table."""
        raw = urlsplit(self.path).query
        if path == "/c.test/q":
            # "<region>_<kind>_<year>_<channel>_<order>_<page>.cxml" and the client's parameters.
            m = re.match(r"([^_&]+)_([^_&]+)_([^_&]+)_([^_&]+)_([^_&]+)_(\d+)\.cxml", raw)
            if not m:
                return demo_catalogue.movie_list([], 1).encode()
            region, kind, year, channel, order, page = m.groups()
            chosen = demo_catalogue.select(self.state.films, channel, kind, year, region, order)
            text = demo_catalogue.movie_list(chosen, int(page))
        elif path == "/s.test/search":
            keyword = unquote(raw.split("&", 1)[0])
            text = demo_catalogue.search_result(self.state.films, keyword)
        else:
            text = demo_catalogue.suggestions(self.state.films, query.get("key", [""])[0])
        return re.sub(r"http://([a-z0-9]+)\.test/", lambda m: "%s/%s.test/" % (self.state.base, m.group(1)), text).encode()

    def route(self, path, query):
        """(body, is_document) or None."""
        m = re.fullmatch(r"/catalogue\.test/xml/tab_(\d+)\.cxml", path)
        if m:
            n = int(m.group(1))
            if os.path.isfile(os.path.join(self.state.docs, "tab_%d.cxml" % n)):
                return self.doc("tab_%d.cxml" % n), True
            return self.doc("home_page_frame.cxml" if n == 0 else "search_page_info.cxml" if n == 4 else "query_frame.cxml"), True
        m = re.fullmatch(r"/catalogue\.test/movie/(\d+)/(detail|comments|rel)\.cxml", path)
        if m:
            name = {"detail": "detail.cxml", "comments": "comments.cxml", "rel": "related_movie_list.cxml"}[m.group(2)]
            name = self.own_doc(name, m.group(1))
            return self.doc(name, m.group(1)), True
        m = re.fullmatch(r"/c\.test/m/(\d+)(?:\.xml)?", path)
        if m:
            return self.doc(self.own_doc("detail.cxml", m.group(1)), m.group(1)), True
        m = re.fullmatch(r"/catalogue\.test/ep/(\d+)", path)
        if m:
            return self.doc(self.own_doc("episode_list.cxml", m.group(1)), m.group(1)), True
        if path == "/mid_location":
            film = query.get("mid", ["4242"])[0]
            return self.doc(self.own_doc("detail.cxml", film), film), True
        if self.state.films is not None and path in ("/c.test/q", "/s.test/search", "/Ipad_word_relate"):
            return self.from_films(path, query), True
        if path == "/c.test/q":
            # A list page of its own when the documents folder has one ("movie_list_p<N>.cxml").
            m = re.search(r"_(\d+)\.cxml(&|$)", urlsplit(self.path).query)
            if m and os.path.isfile(os.path.join(self.state.docs, "movie_list_p%s.cxml" % m.group(1))):
                return self.doc("movie_list_p%s.cxml" % m.group(1)), True
        fixed = {"/xml3_7/main_frame.cxml": "main_frame.cxml", "/catalogue.test/rmd_app.cxml": "recommend_app.cxml",
                 "/c.test/q": "movie_list.cxml", "/s.test/search": "search_page_result.cxml",
                 "/Ipad_word_relate": "suggestions.xml"}
        if path in fixed:
            return self.doc(fixed[path]), True
        if path == "/AdDispatch" and self.command == "GET" and query.get("act", [""])[0] == "2":
            return self.doc("loading_report.xml"), True
        if path == "/TokenRegister":
            # The push registration: "c=" + Base64 of the form text and its zero padding.
            text = getattr(self, "post_body", b"").decode("latin-1")
            if text.startswith("c="):
                import base64
                raw = text[2:].replace("%2B", "+").replace("%26", "&")
                self.decoded = base64.b64decode(raw).hex()
            return b"ok", False
        if path == "/accordServer":
            # The feedback form: the same body encoding; the reply tells whether it was taken.
            text = getattr(self, "post_body", b"").decode("latin-1")
            if text.startswith("c="):
                import base64
                raw = text[2:].replace("%2B", "+").replace("%26", "&")
                self.decoded = base64.b64decode(raw).hex()
            return b'<?xml version="1.0"?><MemberRegisterReturnValue><Result value="1"/><Respno value="0"/></MemberRegisterReturnValue>', True
        if path == "/AdDispatch":
            if self.command == "POST":
                return self.doc("invalid_ads.xml"), True
            return self.doc("video_ads.xml" if query.get("act", [""])[0] == "1" else "home_page_ads.xml"), True
        if path == "/app_config.xml":
            return APP_CONFIG.encode(), True
        if path == "/host.cxml":
            return HOST_TABLE.encode(), True
        if path == "/ipad_version":
            version = re.sub(r"[^0-9.]", "", query.get("ver", [""])[0])
            if self.state.newer_version:
                return (VERSION_ANSWER % ("4.0.0.1", version, 1)).encode(), True
            return (VERSION_ANSWER % (version, version, 0)).encode(), True
        if re.fullmatch(r"/web\.test/[A-Za-z0-9_.-]+\.html", path):
            # Web pages for the in-app web page: the demo site's pages (those the demo catalogue
            # links to, and theirs), else a small default; the test's own through a fault.
            page = demo_catalogue.web_page(path[len("/web.test/"):], demo_catalogue.films())
            if page is not None:
                return re.sub(r"http://([a-z0-9]+)\.test/", lambda m: "%s/%s.test/" % (self.state.base, m.group(1)),
                              page).encode(), False
            return ("<html><head><title>%s</title></head><body><p>%s</p></body></html>" % (path, path)).encode(), False
        if path == "/movie_rating/rating.php" or path.startswith("/tj.test/"):
            return b"ok", False
        if path.endswith(".gif") and self.state.pictures:
            local = os.path.normpath(os.path.join(self.state.pictures, path.lstrip("/")))
            if local.startswith(os.path.abspath(self.state.pictures)) and os.path.isfile(local):
                with open(local, "rb") as f:
                    return f.read(), False
        if path.endswith(".jpg") or path.endswith(".png"):
            if self.state.pictures:
                for name in (path, path.replace("@2x", "")):
                    local = os.path.normpath(os.path.join(self.state.pictures, name.lstrip("/")))
                    if local.startswith(os.path.abspath(self.state.pictures)) and os.path.isfile(local):
                        with open(local, "rb") as f:
                            return f.read(), False
            return png_picture(path), False
        return None

    def control(self, path):
        length = int(self.headers.get("Content-Length") or 0)
        fault = json.loads(self.rfile.read(length) or b"{}")
        with self.state.lock:
            if path == "/_fault":
                self.state.faults = [e for e in self.state.faults if e[0] != fault["path"]]
                if not fault.get("clear"):
                    self.state.faults.insert(0, [fault["path"], fault])
            elif path == "/_touch":
                self.state.touched[fault["path"]] = self.state.touched.get(fault["path"], 0) + 1
        self.reply(200, b"ok", {})

    def reply(self, status, body, headers, announce=None, send=None):
        out = body if send is None else body[:send]
        # The request is logged before its answer goes out: a client that has the answer finds
        # the request in the log.
        self.write_log(status, len(out) if status != 304 else 0)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status != 304:
            self.send_header("Content-Length", str(len(body) if announce is None else announce))
        self.end_headers()
        if status != 304 and out:
            self.wfile.write(out)
        self.wfile.flush()
        return len(out) if status != 304 else 0

    def write_log(self, status, sent):
        """The request's log line, once; control requests have none."""
        if not getattr(self, "log_pending", False):
            return
        self.log_pending = False
        if not self.state.log:
            return
        parts = urlsplit(self.path)
        with self.state.lock:
            self.state.log.write(json.dumps({
                "method": self.command, "path": parts.path, "query": parts.query,
                "ims": self.headers.get("If-Modified-Since", ""),
                "gzip": "gzip" in (self.headers.get("Accept-Encoding") or ""),
                "status": status, "bytes": sent,
                "decoded": getattr(self, "decoded", "")}) + "\n")
            self.state.log.flush()

    def serve(self):
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query)
        if path in ("/_fault", "/_touch"):
            return self.control(path)
        if path == "/_stats":
            with self.state.lock:
                s = {"requests": self.state.requests, "max_in_flight": self.state.max_in_flight,
                     "max_pictures_in_flight": self.state.max_pictures_in_flight}
            return self.reply(200, json.dumps(s).encode(), {"Content-Type": "application/json"})
        if self.command == "POST":
            length = int(self.headers.get("Content-Length") or 0)
            self.post_body = self.rfile.read(length)
        self.decoded = ""
        self.log_pending = True
        picture = path.endswith(".jpg") or path.endswith(".png")
        with self.state.lock:
            self.state.requests += 1
            self.state.in_flight += 1
            self.state.max_in_flight = max(self.state.max_in_flight, self.state.in_flight)
            if picture:
                self.state.pictures_in_flight += 1
                self.state.max_pictures_in_flight = max(self.state.max_pictures_in_flight,
                                                        self.state.pictures_in_flight)
        status, sent = 0, 0
        try:
            status, sent = self.answer(path, query)
        finally:
            with self.state.lock:
                self.state.in_flight -= 1
                if picture:
                    self.state.pictures_in_flight -= 1
            self.write_log(status, sent)  # a request that ended without an answer

    def clip(self, path):
        """A film address answered from the clips folder, byte ranges honoured."""
        names = sorted(n for n in os.listdir(self.state.clips) if n.endswith(".mp4"))
        if not names:
            return 404, self.reply(404, b"no clips\n", {"Content-Type": "text/plain"})
        with open(os.path.join(self.state.clips, names[zlib.crc32(path.encode()) % len(names)]), "rb") as f:
            body = f.read()
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
        if m and int(m.group(1)) < len(body):
            first = int(m.group(1))
            last = min(int(m.group(2)) if m.group(2) else len(body) - 1, len(body) - 1)
            headers = {"Content-Type": "video/mp4", "Accept-Ranges": "bytes",
                       "Content-Range": "bytes %d-%d/%d" % (first, last, len(body))}
            return 206, self.reply(206, body[first:last + 1], headers)
        return 200, self.reply(200, body, {"Content-Type": "video/mp4", "Accept-Ranges": "bytes"})

    def answer(self, path, query):
        fault = self.state.fault_for(path) or {}
        if self.state.clips and path.endswith(".mp4"):
            status = int(fault.get("status", 200))
            if status == 200:
                return self.clip(path)
            self.close_connection = True
            return status, self.reply(status, b"<html>error %d</html>\n" % status, {"Content-Type": "text/html"})
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        found = self.route(path, query)
        if found is None:
            return 404, self.reply(404, b"not here\n", {"Content-Type": "text/plain"})
        body, is_doc = found
        if "body" in fault:
            body = fault["body"].encode()
        status = int(fault.get("status", 200))
        if status != 200:
            self.close_connection = True
            return status, self.reply(status, b"<html>error %d</html>\n" % status, {"Content-Type": "text/html"})
        lm = self.state.last_modified(path)
        headers = {"Last-Modified": lm, "Content-Type": "text/xml" if is_doc else "image/png"}
        if path.startswith("/web.test/"):
            headers["Content-Type"] = "text/html; charset=utf-8"
        # A fault on the body stands for a new version of the document: never "not modified".
        body_fault = any(k in fault for k in ("body", "cut", "bad_gzip", "wrong_length"))
        if self.headers.get("If-Modified-Since") == lm and not body_fault:
            return 304, self.reply(304, b"", headers)
        if is_doc and "gzip" in (self.headers.get("Accept-Encoding") or ""):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        if fault.get("bad_gzip"):
            body = body[:10] + bytes(b ^ 0x5A for b in body[10:])
            headers["Content-Encoding"] = "gzip"
        announce, send = None, None
        if "cut" in fault:
            announce, send = len(body), int(fault["cut"])
            self.close_connection = True
        if "wrong_length" in fault:
            announce = len(body) + int(fault["wrong_length"])
            self.close_connection = True
        return status, self.reply(status, body, headers, announce, send)

    do_GET = serve
    do_POST = serve


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # The client's first connections may come before the server serves (see main).
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a cancelled or timed-out job) is no error here


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--docs")
    ap.add_argument("--pictures")
    ap.add_argument("--log")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--clips")
    ap.add_argument("--fixture", action="store_true")
    ap.add_argument("--newer-version", action="store_true")
    a = ap.parse_args()
    # Listening comes first, so the client can start while the documents are written: its
    # first requests wait in the listen queue until the server serves.
    server = Server(("127.0.0.1", a.port), Handler)
    port = server.server_address[1]
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, a.port_file)
    # The test ends the stand-in with SIGTERM: it leaves serving and removes the documents
    # folder it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    docs = a.docs
    made_docs = not docs
    if made_docs:
        docs = tempfile.mkdtemp(prefix="catalogue_docs_")
    try:
        if made_docs:
            if a.fixture:
                subprocess.check_call([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                    "gen_catalogue.py"), "--out", docs])
            else:
                demo_catalogue.write_docs(docs)
        Handler.state = State(docs, os.path.abspath(a.pictures) if a.pictures else None, a.log)
        Handler.state.clips = os.path.abspath(a.clips) if a.clips else None
        Handler.state.newer_version = a.newer_version
        Handler.state.base = "http://127.0.0.1:%d" % port
        if not a.docs and not a.fixture:
            Handler.state.date_offset = port
        server.serve_forever()
    finally:
        if made_docs:
            # A second SIGTERM (run-client.sh's own cleanup sends one after the tour's) would stop
            # the removal half-way and leave the folder behind.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            shutil.rmtree(docs, ignore_errors=True)


if __name__ == "__main__":
    main()
