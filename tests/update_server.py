#!/usr/bin/env python3
"""A small update server for the update tests.

Serves the files of --root on 127.0.0.1 (over TLS with --cert and --key) and
prints the chosen port on its first line of output. What it answers for a
path can be changed by root/rules.json, which is read again for every
request, so a test rewrites it between requests without a restart:

    {"/latest.json": {"status": 302, "headers": {"Location": "/x"}},
     "/pkg.zip": {"length": 100, "send": 60, "stall": true}}

status   answer status (default 200 when the file exists, else 404)
headers  extra answer headers
file     serve this file of root instead of the path itself
length   Content-Length to declare (default the body's size; null: none)
send     bytes of the body to send (default all)
chunk    send the body in pieces of this many bytes, flushing each
stall    after sending, keep the connection open and send nothing more
hold     before answering, keep the connection open and send nothing
gate     {"at": N, "file": NAME}: after the first N bytes of the body, wait
         until the file NAME appears in root, then send the rest

Every request is appended to root/requests.jsonl as {"path", "headers"}.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

STALL_SECONDS = 120
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, format, *args):  # quiet: the tests read requests.jsonl
        pass

    def rules(self):
        try:
            with open(os.path.join(self.root, "rules.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self):
        line = json.dumps({"path": self.path, "headers": dict(self.headers.items())})
        with log_lock, open(os.path.join(self.root, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def do_GET(self):
        self.record()
        rule = self.rules().get(self.path, {})
        if rule.get("hold"):
            time.sleep(STALL_SECONDS)
            return
        name = rule.get("file", self.path.lstrip("/"))
        path = os.path.join(self.root, name)
        body = b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
            status = rule.get("status", 200)
        else:
            status = rule.get("status", 404)
        self.send_response(status)
        for key, value in rule.get("headers", {}).items():
            self.send_header(key, value)
        length = rule.get("length", len(body))
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        body = body[: rule.get("send", len(body))]
        gate = rule.get("gate")
        if gate:
            self.wfile.write(body[: gate["at"]])
            self.wfile.flush()
            while not os.path.exists(os.path.join(self.root, gate["file"])):
                time.sleep(0.02)
            body = body[gate["at"] :]
        chunk = rule.get("chunk") or len(body) or 1
        for start in range(0, len(body), chunk):
            self.wfile.write(body[start : start + chunk])
            self.wfile.flush()
        if rule.get("stall"):
            time.sleep(STALL_SECONDS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = args.root
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs in the request's own thread, so one slow client
        # never holds up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
