# A loopback HTTPS stand-in for the yt-dlp release service whose answers the
# test steers through files in a control folder:
#   tag    the latest release's tag (missing: the release check fails)
#   sums   the checksum list
#   body   the release file
#   length present: the release file is sent with its size
#   go     the release file's second half is held back until this exists
# Every request path is appended to "requests". Prints its port, then serves.
import http.server, os, ssl, sys, time, json

cert, key, asset, control = sys.argv[1:5]

def read(name):
    try:
        with open(os.path.join(control, name), 'rb') as f:
            return f.read()
    except OSError:
        return None

class Handler(http.server.BaseHTTPRequestHandler):
    def send_plain(self, status, data):
        self.send_response(status)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with open(os.path.join(control, 'requests'), 'a') as log:
            log.write(self.path + '\n')
        path = self.path.split('?')[0]
        if path.endswith('/releases/latest'):
            tag = read('tag')
            if tag is None:
                self.send_plain(500, b'unavailable')
            else:
                self.send_plain(200, json.dumps({'tag_name': tag.decode().strip()}).encode())
        elif path.endswith('/SHA2-256SUMS'):
            self.send_plain(200, read('sums') or b'')
        elif path.endswith('/' + asset):
            body = read('body') or b''
            self.send_response(200)
            if read('length') is not None:
                self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            half = len(body) // 2
            # The client reports progress at most every 100 ms and drops the
            # reports in between, so the last byte of the first half comes
            # well after the rest: its report, at exactly the half, is made.
            time.sleep(0.3)
            self.wfile.write(body[:half - 1])
            time.sleep(1.0)
            self.wfile.write(body[half - 1:half])
            deadline = time.monotonic() + 60
            while read('go') is None and time.monotonic() < deadline:
                time.sleep(0.02)
            self.wfile.write(body[half:])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_plain(404, b'not found')

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    # A client that went away mid-answer (its test ended) is no error here.
    def handle_error(self, request, client_address):
        pass

httpd = Server(('127.0.0.1', 0), Handler)
httpd.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.serve_forever()
