#!/usr/bin/env python3
"""The throw-away origin of `make proxy`: serves one folder (and nothing
above it) on 127.0.0.1, on a free port that it writes to a file once it
listens. Every host name a request carries gets the same folder.

    origin.py <folder> <port file>
"""

import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass  # the host's report tells of every request


def main(folder, port_file):
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=folder))
    with open(port_file + ".part", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".part", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
