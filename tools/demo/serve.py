#!/usr/bin/env python3
"""Serves the demo POS page on loopback, the logo it prints, and a record of what it printed.

GET  /                 index.html
GET  /demo-config.js   window.NORVO_DEMO = {autosale, recordUrl, printerPort, soak}
GET  /logo.png         the logo (the application icon by default)
GET  /sample-receipt.bin  a receipt composed by a widely used ESC/POS encoder library, printed by
                       the page's sample button through print_raw
POST /__record         one JSON value per request, appended as one line to --record FILE, up to
                       --record-max-entries lines and --record-max-bytes bytes (then 507)
"""

import argparse
import datetime
import http.server
import json
import os
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAX_RECORD_BYTES = 1 << 20
SAMPLE_RECEIPT = os.path.join(ROOT, "tests", "fixtures", "receipts", "pos-encoder-receipt.bin")


class RecordBudget:
    """What the record file may still take: entries and bytes, counted from what it holds."""

    def __init__(self, path, max_entries, max_bytes):
        self.lock = threading.Lock()
        self.entries = 0
        self.bytes = 0
        self.max_entries = max_entries
        self.max_bytes = max_bytes
        if path and os.path.exists(path):
            with open(path, "rb") as f:
                for line in f:
                    self.entries += 1
                    self.bytes += len(line)

    def take(self, size):
        """True when one more entry of `size` bytes fits; counts it."""
        if self.entries + 1 > self.max_entries or self.bytes + size > self.max_bytes:
            return False
        self.entries += 1
        self.bytes += size
        return True


def make_handler(opts, budget):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=opts.root, **kwargs)

        def end_headers(self):
            # Every run may differ (autosale on or off): never let the web view cache a page.
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def log_message(self, fmt, *args):
            if opts.verbose:
                sys.stderr.write("serve.py: " + (fmt % args) + "\n")

        def send_bytes(self, body, content_type, status=200):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def route(self):
            path = self.path.split("?", 1)[0]
            if path == "/demo-config.js":
                cfg = {"autosale": opts.autosale, "recordUrl": "/__record" if opts.record else None,
                       "printerPort": opts.printer_port}
                if opts.soak_sales:
                    cfg["soak"] = {"sales": opts.soak_sales, "seconds": opts.soak_seconds,
                                   "logoUrl": opts.soak_logo_url, "seed": opts.soak_seed}
                body = ("window.NORVO_DEMO = " + json.dumps(cfg) + ";\n").encode()
                self.send_bytes(body, "text/javascript; charset=utf-8")
                return True
            if path == "/sample-receipt.bin":
                try:
                    with open(SAMPLE_RECEIPT, "rb") as f:
                        self.send_bytes(f.read(), "application/octet-stream")
                except OSError as e:
                    self.send_bytes(str(e).encode(), "text/plain; charset=utf-8", 404)
                return True
            if path == "/logo.png":
                try:
                    with open(opts.logo, "rb") as f:
                        self.send_bytes(f.read(), "image/png")
                except OSError as e:
                    self.send_bytes(str(e).encode(), "text/plain; charset=utf-8", 404)
                return True
            return False

        def do_GET(self):
            if not self.route():
                super().do_GET()

        def do_HEAD(self):
            if not self.route():
                super().do_HEAD()

        def do_POST(self):
            if self.path.split("?", 1)[0] != "/__record" or not opts.record:
                self.send_bytes(b"not found\n", "text/plain; charset=utf-8", 404)
                return
            try:
                length = int(self.headers.get("Content-Length", "-1"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_RECORD_BYTES:
                self.send_bytes(b"bad length\n", "text/plain; charset=utf-8", 413)
                return
            try:
                value = json.loads(self.rfile.read(length).decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                self.send_bytes(b"not JSON\n", "text/plain; charset=utf-8", 400)
                return
            entry = {"time": datetime.datetime.now(datetime.timezone.utc).isoformat(), "entry": value}
            line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
            with budget.lock:
                if not budget.take(len(line)):
                    self.send_bytes(b"record full\n", "text/plain; charset=utf-8", 507)
                    return
                with open(opts.record, "ab") as f:
                    f.write(line)
            self.send_response(204)
            self.end_headers()

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, family, addr, handler):
        self.address_family = family
        super().__init__(addr, handler)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=8081, help="port (default 8081; 0 picks one)")
    ap.add_argument("--bind", action="append", default=None,
                    help="loopback address to listen on (default 127.0.0.1 and ::1)")
    ap.add_argument("--root", default=HERE, help="directory served (default: this folder)")
    ap.add_argument("--logo", default=os.path.join(ROOT, "config", "icons", "icon.png"))
    ap.add_argument("--record", help="file that POST /__record appends JSON lines to")
    ap.add_argument("--record-max-entries", type=int, default=10000,
                    help="entries the record file takes at most (default 10000)")
    ap.add_argument("--record-max-bytes", type=int, default=16 << 20,
                    help="bytes the record file takes at most (default 16 MiB)")
    ap.add_argument("--autosale", action="store_true", help="the page sells by itself when loaded")
    ap.add_argument("--printer-port", type=int, default=9100,
                    help="port of the network printer preset in the page (default 9100)")
    ap.add_argument("--soak-sales", type=int, default=0,
                    help="the page sells this many sales by itself (bench/soak), then stops")
    ap.add_argument("--soak-seconds", type=int, default=60, help="time limit of the soak")
    ap.add_argument("--soak-logo-url", default=None, help="logo printed every tenth soak sale")
    ap.add_argument("--soak-seed", type=int, default=1, help="seed of the soak's carts")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    opts = ap.parse_args()

    binds = opts.bind or ["127.0.0.1", "::1"]
    handler = make_handler(opts, RecordBudget(opts.record, opts.record_max_entries, opts.record_max_bytes))
    servers = []
    port = opts.port
    for addr in binds:
        family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        try:
            servers.append(Server(family, (addr, port), handler))
        except OSError as e:
            if opts.bind or not servers:  # an explicit address, or the first one, must work
                sys.exit("serve.py: cannot listen on %s port %d: %s" % (addr, port, e))
            continue  # no IPv6 loopback here: the IPv4 one is enough
        port = servers[-1].server_address[1]
    print("serving %s on http://localhost:%d/%s" % (opts.root, port, " (autosale)" if opts.autosale else ""),
          flush=True)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    try:
        servers[0].serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
