"""HTTPS stand-in for the IP-geolocation services, on 127.0.0.1 and a free port, which it prints
first.

GET /answer?status=<code>&body=<text> answers <code> with <text>; GET /loop redirects to itself;
GET /slow?seconds=<s> answers {} after <s> seconds; GET /big?bytes=<n>&zone=<z> answers
an object with <n> bytes of padding before "time_zone". Every request path is appended to --log.
"""
import argparse
import http.server
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(self.server.request_log, "a") as log:
            log.write(self.path + "\n")
        parts = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
        if parts.path == "/loop":
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts.path == "/slow":
            time.sleep(float(query.get("seconds", "6")))
            self.answer(200, "{}")
            return
        if parts.path == "/big":
            pad = "x" * int(query.get("bytes", "1000000"))
            self.answer(200, '{"pad": "%s", "time_zone": "%s"}' % (pad, query.get("zone", "")))
            return
        if parts.path == "/answer":
            self.answer(int(query.get("status", "200")), query.get("body", ""))
            return
        self.answer(404, "not found")

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.request_log = args.log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


main()
