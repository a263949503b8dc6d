#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that answers every request with the whole of DIR/PATH and status
200, whatever Range it was asked for, as some servers and proxies do. Prints its port on the
first line of standard output, then "GET <range>" per request.

usage: no_range_server.py DIR
"""
import functools
import sys
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


class Handler(SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def send_head(self):
        sys.stdout.write("GET " + self.headers.get("Range", "-") + "\n")
        sys.stdout.flush()
        return super().send_head()

    def handle(self):
        try:
            super().handle()
        except ConnectionError:
            pass  # the client went away after it had what it wanted


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
