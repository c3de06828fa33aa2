#!/usr/bin/env python3
"""A stand-in radio station for the demo: serves an AAC tone as an endless live stream on 127.0.0.1.

Usage: demo_stream.py TONE.aac URL_FILE [LIFETIME_SECONDS]
Writes the stream's URL to URL_FILE once it listens, and stops by itself after LIFETIME_SECONDS
(default 3 hours) or when its parent process is gone.
"""
import http.server
import os
import socketserver
import sys
import threading
import time

BYTES_PER_SECOND = 64000 // 8  # the tone is encoded at 64 kbit/s
CHUNK = 2048


class Handler(http.server.BaseHTTPRequestHandler):
    tone = b""

    def do_GET(self):
        if self.path != "/live":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "audio/aac")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        sent, started = 0, time.monotonic()
        try:
            while True:
                for offset in range(0, len(self.tone), CHUNK):
                    self.wfile.write(self.tone[offset:offset + CHUNK])
                    sent += CHUNK
                    # Keep to real time, with a second of lead so players can buffer.
                    ahead = sent / BYTES_PER_SECOND - (time.monotonic() - started) - 1.0
                    if ahead > 0:
                        time.sleep(ahead)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    tone_path, url_file = sys.argv[1], sys.argv[2]
    lifetime = float(sys.argv[3]) if len(sys.argv) > 3 else 3 * 3600
    with open(tone_path, "rb") as f:
        Handler.tone = f.read()
    server = Server(("127.0.0.1", 0), Handler)
    with open(url_file, "w") as f:
        f.write("http://127.0.0.1:%d/live\n" % server.server_address[1])
    parent = os.getppid()

    def watchdog():
        deadline = time.monotonic() + lifetime
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(1)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
