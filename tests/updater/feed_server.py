#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 for the updater's tests.

Usage: feed_server.py ROOT CERT KEY
Prints the port it listens on, then serves the files under ROOT, and:
  /status/N            an empty answer with status N
  /redirect?to=URL     302 to URL
  /pad/N/PATH          the file PATH padded with spaces to N bytes
  /chunked-pad/N/PATH  the same without Content-Length (chunked)
  /trickle/N/LENGTH    status N announcing LENGTH bytes, then 64 bytes every
                       quarter second (256 bytes a second) until the client
                       hangs up
  /flood/N/LENGTH      status N with LENGTH bytes sent as fast as they go;
                       appends "flood N SENT LENGTH" to ROOT/flood.log once it
                       has sent them all or the client hung up
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

root, cert, key = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "status":
            self.send_response(int(parts[1]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] in ("trickle", "flood"):
            status, length = int(parts[1]), int(parts[2])
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            sent = 0
            block = 64 if parts[0] == "trickle" else 65536
            try:
                self.wfile.flush()
                while sent < length:
                    n = min(block, length - sent)
                    self.wfile.write(b"x" * n)
                    self.wfile.flush()
                    sent += n
                    if parts[0] == "trickle":
                        time.sleep(0.25)
            except Exception:
                pass
            if parts[0] == "flood":
                with open(os.path.join(root, "flood.log"), "a") as log:
                    log.write("flood %d %d %d\n" % (status, sent, length))
            self.close_connection = True
            return
        if parts[0] in ("pad", "chunked-pad"):
            n = int(parts[1])
            with open(os.path.join(root, *parts[2:]), "rb") as f:
                body = f.read()
            body += b" " * (n - len(body))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if parts[0] == "pad":
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 65536):
                    chunk = body[i:i + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
            return
        # Record what was asked for, for tests that look at the request.
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Accept", ""), self.headers.get("User-Agent", "")))
        super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients the tests kill mid-transfer


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
