#!/usr/bin/env python3
"""A recording collector for the agent's end-to-end tests and soak runs.

Accepts POSTed batch bodies (JSON arrays) and appends every event object as
one line to --out. While the file named by --fail-file exists it answers 503
instead, so a harness can make the collector flap. Writes --ready once it
listens.
"""
import argparse
import http.server
import json
import os
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--fail-file", default="")
    args = ap.parse_args()
    lock = threading.Lock()
    out = open(args.out, "a", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if args.fail_file and os.path.exists(args.fail_file):
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            events = json.loads(body)
            with lock:
                for e in events:
                    e["_auth"] = self.headers.get("Authorization", "")
                    e["_headers"] = ",".join(sorted(k.lower() for k in self.headers.keys()))
                    e["_type"] = self.headers.get("Content-Type", "")
                    out.write(json.dumps(e, separators=(",", ":")) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    with open(args.ready, "w") as f:
        f.write("ok\n")
    srv.serve_forever()


if __name__ == "__main__":
    main()
