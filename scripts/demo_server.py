#!/usr/bin/env python3
"""The demo's web server: serves a folder on 127.0.0.1 like
`python3 -m http.server`, but sends files below /quenbo/ (the engine
download) at a limited rate, so that the first start shows its progress.

    demo_server.py PORT FOLDER [BYTES_PER_SECOND]
"""
import functools
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    rate = 500_000

    def copyfile(self, source, outputfile):
        if not self.path.startswith("/quenbo/"):
            return super().copyfile(source, outputfile)
        piece = max(1, self.rate // 20)
        while True:
            data = source.read(piece)
            if not data:
                break
            outputfile.write(data)
            outputfile.flush()
            time.sleep(0.05)

    def log_message(self, fmt, *args):
        sys.stderr.write("demo server: " + fmt % args + "\n")


def main():
    port = int(sys.argv[1])
    folder = os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3:
        Handler.rate = int(sys.argv[3])
    handler = functools.partial(Handler, directory=folder)
    with http.server.ThreadingHTTPServer(("127.0.0.1", port), handler) as server:
        server.serve_forever()


if __name__ == "__main__":
    main()
