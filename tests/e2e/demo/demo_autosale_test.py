#!/usr/bin/env python3
"""The demo page sells by itself in norvo-pos-dev; the virtual printer must receive exactly the
ESC/POS bytes of the ticket lines the page printed, and render them."""

import argparse
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time


# Code tables as ESC t numbers and Python's codecs for the ones the demo offers.
CODE_TABLES = {"PC437": (0, "cp437"), "PC850": (2, "cp850"), "PC858": (19, "cp858"),
               "PC860": (3, "cp860"), "PC863": (4, "cp863"), "PC865": (5, "cp865"),
               "WPC1252": (16, "cp1252")}


def ticket_bytes(lines, codepage=None):
    """The client's ticket encoding, written out independently as the oracle."""
    out = bytearray(b"\x1b\x40")
    encode = lambda text: text.encode("utf-8")
    if codepage == "UTF-8":
        out += b"\x1c\x28\x43\x02\x00\x30\x02"
    elif codepage is not None:
        number, codec = CODE_TABLES[codepage]
        out += bytes([0x1B, 0x74, number])
        encode = lambda text: text.encode(codec, errors="replace")
    for line in lines:
        align = {"center": 1, "right": 2}.get(line.get("align"), 0)
        out += bytes([0x1B, 0x61, align])
        out += bytes([0x1B, 0x45, 1 if line.get("bold") is True else 0])
        out += bytes([0x1D, 0x21, 0x10 if line.get("double_height") is True else 0])
        out += encode(line["text"]) + b"\n"
    out += b"\x1b\x45\x00\x1d\x21\x00\x1b\x61\x00\n\n\n\x1d\x56\x00"
    return bytes(out)


# What the page's status line says for each fault of the virtual printer.
FAULT_LINES = {"--paper-out": "Impresora sin papel", "--cover-open": "Impresora con la tapa abierta",
               "--offline": "Impresora fuera de linea"}


def wait_for(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise AssertionError("timed out after %d s waiting for %s" % (limit, what))


_pending = {}


def read_line(proc, limit, what):
    """The next stdout line of proc, waiting at most `limit` seconds."""
    fd = proc.stdout.fileno()
    buf = _pending.setdefault(fd, bytearray())
    end = time.monotonic() + limit
    while b"\n" not in buf:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("timed out after %d s waiting for %s" % (limit, what))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError("%s ended its output" % what)
        buf += chunk
    line, _, rest = bytes(buf).partition(b"\n")
    _pending[fd] = bytearray(rest)
    return line.decode().strip()


def records(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(l)["entry"] for l in f if l.strip()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--printer", required=True)
    ap.add_argument("--serve", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--dev-port", type=int, default=8081, help="port of the client's development origin")
    ap.add_argument("--fixtures", required=True, help="tests/fixtures/receipts")
    ap.add_argument("--printer-fault", choices=sorted(FAULT_LINES),
                    help="start the printer with this fault: the sale must stop at its status")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("needs an X display (scripts/test runs the e2e tests under Xvfb)", file=sys.stderr)
        return 1
    os.makedirs(a.artifacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="demo-e2e-")
    procs = []
    try:
        receipts = os.path.join(tmp, "receipts")
        printer_args = [a.printer, "--listen", "127.0.0.1:0", "--out", receipts]
        if a.printer_fault:
            printer_args.append(a.printer_fault)
        printer = subprocess.Popen(printer_args, stdout=subprocess.PIPE)
        procs.append(printer)
        first = read_line(printer, 10, "the printer")
        assert first.startswith("listening on 127.0.0.1:"), first
        port = int(first.rsplit(":", 1)[1])

        record = os.path.join(tmp, "record.jsonl")
        server = subprocess.Popen([sys.executable, a.serve, "--port", str(a.dev_port), "--record",
                                   record, "--autosale", "--printer-port", str(port)],
                                  stdout=subprocess.PIPE)
        procs.append(server)
        assert "http://localhost:%d/" % a.dev_port in read_line(server, 20, "the demo server")

        env = dict(os.environ, TMPDIR=os.path.join(tmp, "tmp"), XDG_DATA_HOME=os.path.join(tmp, "data"))
        # Its own runtime directory and no session bus: never one instance with another client.
        env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.makedirs(env["TMPDIR"])
        client_log = open(os.path.join(a.artifacts, "client.log"), "wb")
        client = subprocess.Popen([a.client], env=env, stdout=client_log, stderr=subprocess.STDOUT)
        procs.append(client)

        def sale():
            if client.poll() is not None:
                raise AssertionError("the client exited with %s before the sale" % client.returncode)
            return [e for e in records(record) if e.get("kind") == "autosale"]
        done = wait_for(sale, a.timeout, "the page's sale")[0]
        subprocess.run(["import", "-window", "root", os.path.join(a.artifacts, "screenshot.png")],
                       check=False)
        if a.printer_fault:
            # The printer says it cannot print: no ticket is sent, the page says why.
            line = FAULT_LINES[a.printer_fault]
            assert done["ok"] is False, done
            assert done["title"] == "NORVO-DEMO ERROR: " + line, done
            assert done["status"] == line, done
            assert not [e for e in records(record) if e.get("kind") == "print_ticket"]
            status_line = read_line(printer, 20, "the status query")
            assert "status query (4 requests answered), no job" in status_line, status_line
            assert not os.path.exists(os.path.join(receipts, "job-1.bin"))
            print("demo sale stopped as it should: %s" % line)
            return 0
        expected_reply = "Ticket enviado a 127.0.0.1:%d" % port
        assert done["ok"] is True, done
        assert done["title"] == "NORVO-DEMO OK: " + expected_reply, done
        # The printer was asked before the sale, and the page shows what it said.
        assert done["status"] == "Impresora lista", done
        asked = [e for e in records(record) if e.get("kind") == "printer_status"]
        assert asked and asked[0]["reply"] == {"ok": {
            "online": True, "paper": "ok", "cover_open": False, "drawer_open": False,
            "error": None}}, asked
        status_line = read_line(printer, 20, "the status query")
        assert "status query (4 requests answered), no job" in status_line, status_line

        printed = [e for e in records(record) if e.get("kind") == "print_ticket"]
        assert len(printed) == 1, printed
        assert printed[0]["reply"] == {"ok": expected_reply}, printed[0]
        lines = printed[0]["args"]["lines"]
        codepage = printed[0]["args"]["codepage"]
        assert codepage == "PC858", printed[0]["args"]
        assert lines[0] == {"text": "NORVO MARKET", "align": "center", "bold": True,
                            "double_height": True}, lines[0]
        assert any("TOTAL" in l["text"] and l.get("bold") for l in lines), lines

        job_line = read_line(printer, 20, "the receipt")
        bin_path = os.path.join(receipts, "job-1.bin")
        png_path = os.path.join(receipts, "job-1.png")
        with open(bin_path, "rb") as f:
            got = f.read()
        want = ticket_bytes(lines, codepage)
        assert job_line == "job 1: %d bytes -> job-1.png" % len(want), job_line
        assert got == want, "printed bytes differ from the page's lines:\n%r\n%r" % (got, want)
        with open(png_path, "rb") as f:
            head = f.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">I", head[16:20])[0] == 576
        shutil.copy(png_path, os.path.join(a.artifacts, "receipt.png"))
        # A printer on its factory table prints the accents and the euro right.
        with open(os.path.join(receipts, "job-1.txt"), encoding="utf-8") as f:
            transcript = f.read()
        assert "Café con leche" in transcript, transcript

        # Then the sample receipt of an encoder library, through print_raw, byte for byte.
        with open(os.path.join(a.fixtures, "pos-encoder-receipt.bin"), "rb") as f:
            sample = f.read()
        sample_line = read_line(printer, 20, "the sample receipt")
        assert sample_line == "job 2: %d bytes -> job-2.png" % len(sample), sample_line
        raw = [e for e in records(record) if e.get("kind") == "print_raw_sample"]
        assert raw and raw[0]["reply"] == {"ok": "Impreso (%d bytes) en 127.0.0.1:%d" % (len(sample), port)}, raw
        with open(os.path.join(receipts, "job-2.bin"), "rb") as f:
            assert f.read() == sample
        with open(os.path.join(receipts, "job-2.txt"), "rb") as f, \
                open(os.path.join(a.fixtures, "pos-encoder-receipt.txt"), "rb") as g:
            assert f.read() == g.read(), "the sample receipt's transcript differs"
        print("demo sale ok: %s; receipt %d bytes; sample receipt %d bytes"
              % (expected_reply, len(got), len(sample)))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
