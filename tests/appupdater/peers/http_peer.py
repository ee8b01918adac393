"""HTTP(S) server of the updater tests, on 127.0.0.1 and a free port, which it prints first.

Serves the files under --root. GET /redirect/<code>/<rest> answers <code> with Location
/<rest>; GET /redirect-to?<url> answers 302 with Location <url>; GET /trickle/<bytes>/<rest>
answers the file /<rest> with its whole length announced, <bytes> a second in ten pieces. With
--cert and --key it speaks TLS.
"""
import argparse
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path.startswith("/redirect/"):
            _, _, code, rest = parts.path.split("/", 3)
            self.send_response(int(code))
            self.send_header("Location", "/" + rest + ("?" + parts.query if parts.query else ""))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts.path.startswith("/trickle/"):
            _, _, rate, rest = parts.path.split("/", 3)
            with open(rest, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            piece = max(1, int(rate) // 10)
            try:
                for start in range(0, len(body), piece):
                    self.wfile.write(body[start:start + piece])
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if parts.path == "/redirect-to":
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(parts.query))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    os.chdir(args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


main()
