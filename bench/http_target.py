#!/usr/bin/env python3
# A delivery target in the manner of Python's http.server: one thread per connection, HTTP/1.1
# keep-alive, Nagle's algorithm left on. It reads each request's body and answers 200 "OK",
# either as the standard library writes it, status line and headers in one send and the body in
# a second ("two"), or the same answer, built by the same calls, in one send ("one").
#
#   bench/http_target.py <port> two|one
import http.server
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b"OK"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        if self.server.pieces == "one":
            # The same answer built the same way, headers and body handed to the socket at once.
            self._headers_buffer.append(b"\r\n")
            self.wfile.write(b"".join(self._headers_buffer) + body)
            self._headers_buffer = []
            return
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    srv = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    srv.pieces = sys.argv[2]
    srv.serve_forever()
