#!/usr/bin/env python3
"""tools/demo/serve.py on a loopback port: the page, its config, the logo and the record file."""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest

SERVE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "tools", "demo", "serve.py")
DEMO = os.path.dirname(os.path.abspath(SERVE))


class Server:
    """serve.py on 127.0.0.1 with port 0; stopped by PID."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [sys.executable, SERVE, "--port", "0", "--bind", "127.0.0.1", *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline()
        if "http://localhost:" not in first:
            self.stop()
            raise AssertionError("serve.py did not start: %r %s" % (first, self.proc.stderr.read()))
        self.port = int(first.split("http://localhost:")[1].split("/")[0])

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def config_of(js):
    prefix = b"window.NORVO_DEMO = "
    assert js.startswith(prefix), js
    return json.loads(js[len(prefix):].rstrip(b";\n"))


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.logo = os.path.join(self.tmp.name, "logo.png")
        with open(self.logo, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\nnot really a picture")
        self.record = os.path.join(self.tmp.name, "record.jsonl")

    def tearDown(self):
        self.tmp.cleanup()

    def test_serves_the_page_config_and_logo(self):
        s = Server("--record", self.record, "--autosale", "--printer-port", "9555", "--logo", self.logo)
        try:
            r, body = s.request("GET", "/")
            self.assertEqual(r.status, 200)
            with open(os.path.join(DEMO, "index.html"), "rb") as f:
                self.assertEqual(body, f.read())
            self.assertEqual(r.getheader("Cache-Control"), "no-store")
            r, body = s.request("GET", "/app.js")
            self.assertEqual(r.status, 200)
            self.assertIn(b"__lastTicketLines", body)

            r, body = s.request("GET", "/demo-config.js?x=1")
            self.assertIn("javascript", r.getheader("Content-Type"))
            self.assertEqual(config_of(body),
                             {"autosale": True, "recordUrl": "/__record", "printerPort": 9555})

            r, body = s.request("GET", "/logo.png")
            self.assertEqual((r.status, r.getheader("Content-Type")), (200, "image/png"))
            with open(self.logo, "rb") as f:
                self.assertEqual(body, f.read())

            # Nothing outside the demo folder is reachable.
            r, _ = s.request("GET", "/../../config/icons/icon.png")
            self.assertEqual(r.status, 404)
        finally:
            s.stop()

    def test_record_appends_one_json_line_per_post(self):
        s = Server("--record", self.record)
        try:
            entries = [{"kind": "print_ticket", "args": {"lines": [{"text": "Cafe"}]}},
                       {"kind": "autosale", "title": "NORVO-DEMO OK: Ticket enviado a 127.0.0.1:9100"}]
            for e in entries:
                r, _ = s.request("POST", "/__record", json.dumps(e).encode(),
                                 {"Content-Type": "application/json"})
                self.assertEqual(r.status, 204)
            r, _ = s.request("POST", "/__record", b"{not json", {"Content-Type": "application/json"})
            self.assertEqual(r.status, 400)
            r, _ = s.request("POST", "/__record", b"x", {"Content-Length": str(2 << 20)})
            self.assertEqual(r.status, 413)
            with open(self.record, encoding="utf-8") as f:
                lines = [json.loads(l) for l in f]
            self.assertEqual([l["entry"] for l in lines], entries)
            self.assertTrue(all("time" in l for l in lines))
        finally:
            s.stop()

    def test_record_is_capped_in_entries_and_bytes(self):
        entry = json.dumps({"kind": "x", "pad": "y" * 100}).encode()
        # The entry cap, counting what the file already held.
        with open(self.record, "w", encoding="utf-8") as f:
            f.write('{"time": "t", "entry": 1}\n')
        s = Server("--record", self.record, "--record-max-entries", "3")
        try:
            statuses = [s.request("POST", "/__record", entry)[0].status for _ in range(4)]
            self.assertEqual(statuses, [204, 204, 507, 507])
        finally:
            s.stop()
        with open(self.record, encoding="utf-8") as f:
            self.assertEqual(len(f.readlines()), 3)
        # The byte cap: many small posts cannot grow the file past it.
        os.remove(self.record)
        s = Server("--record", self.record, "--record-max-bytes", "1000")
        try:
            statuses = [s.request("POST", "/__record", entry)[0].status for _ in range(20)]
            self.assertIn(507, statuses)
            self.assertEqual(statuses[-1], 507)
        finally:
            s.stop()
        self.assertLessEqual(os.path.getsize(self.record), 1000)

    def test_serves_the_sample_receipt_of_an_encoder_library(self):
        s = Server()
        try:
            r, body = s.request("GET", "/sample-receipt.bin")
            self.assertEqual(r.status, 200)
            self.assertEqual(body[:2], b"\x1b@")
            self.assertIn(b"Caf\x82 Norvo", body)  # accents in the code table the job selects
        finally:
            s.stop()

    def test_without_a_record_file_nothing_is_recorded(self):
        s = Server()
        try:
            r, body = s.request("GET", "/demo-config.js")
            self.assertEqual(config_of(body),
                             {"autosale": False, "recordUrl": None, "printerPort": 9100})
            r, _ = s.request("POST", "/__record", b"{}", {"Content-Type": "application/json"})
            self.assertEqual(r.status, 404)
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
