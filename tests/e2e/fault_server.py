#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that serves one file well or badly, for the network tests.

Prints its port on the first line of standard output, then one line per connection
("connection") and per request ("GET <range>"). Modes:
  serve          the file, with byte ranges
  close-halfway  the headers of a whole answer, then the body up to the middle of the file,
                 then the connection is closed
  trickle        the file in small pieces with pauses (of --pause seconds)
  stall          like close-halfway, but the connection stays open and silent
  never-answer   accepts connections and never reads or answers
  http-error     answers every request with STATUS
"""
import argparse
import os
import re
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode")
    parser.add_argument("--file")
    parser.add_argument("--status", type=int, default=404)
    parser.add_argument("--pause", type=float, default=0.002)
    args = parser.parse_args()

    if args.mode == "never-answer":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        say(str(listener.getsockname()[1]))
        held = []
        while True:
            conn, _ = listener.accept()
            held.append(conn)
            say("connection")

    size = os.path.getsize(args.file) if args.file else 0
    half = size // 2

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def setup(self):
            super().setup()
            say("connection")

        def do_GET(self):
            say("GET " + self.headers.get("Range", "-"))
            if args.mode == "http-error":
                body = b"no\n"
                self.send_response(args.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            start, end = 0, size - 1
            match = re.match(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
            if match and match.group(1):
                start = int(match.group(1))
                if match.group(2):
                    end = min(int(match.group(2)), size - 1)
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206 if match else 200)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - start + 1))
            if match:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
            self.end_headers()
            try:
                self.send_body(start, end + 1)
            except ConnectionError:
                say("client went away")

        def send_body(self, start, stop):
            cut_short = args.mode in ("close-halfway", "stall") and stop > half
            if cut_short:
                stop = max(start, half)
            piece = 1316 if args.mode == "trickle" else 65536
            with open(args.file, "rb") as f:
                f.seek(start)
                at = start
                while at < stop:
                    data = f.read(min(piece, stop - at))
                    self.wfile.write(data)
                    at += len(data)
                    if args.mode == "trickle":
                        self.wfile.flush()
                        time.sleep(args.pause)
            if cut_short and args.mode == "close-halfway":
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            if cut_short and args.mode == "stall":
                self.wfile.flush()
                threading.Event().wait()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: say("error")
    say(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
