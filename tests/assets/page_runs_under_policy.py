"""Loads the embedded page in headless Chromium under the policy the program sends.

The page, served through serve_asset_probe from a server on 127.0.0.1, must render (its
bootstrap script runs because its hash is listed, and so do its modules); the same page
with one byte of the bootstrap changed must not start, and Chromium must say why.
usage: page_runs_under_policy.py <serve_asset_probe>
"""

import html.parser
import http.server
import subprocess
import sys
import tempfile
import threading
import urllib.parse

CHROMIUM = "/usr/bin/chromium"
PROBE = sys.argv[1]
# What a sanitizer build of the probe wrote about itself: any report fails the test.
SANITIZER_REPORTS = []


def make_handler(tamper):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            probe = subprocess.run([PROBE, path], capture_output=True, timeout=30)
            if b"Sanitizer" in probe.stderr:
                SANITIZER_REPORTS.append(probe.stderr.decode(errors="replace"))
            if probe.returncode != 0:
                self.send_error(404)
                return
            content_type, policy, body = probe.stdout.split(b"\n", 2)
            if tamper and content_type == b"text/html":
                body = body.replace(b"<script>", b"<script> ", 1)
            self.send_response(200)
            self.send_header("Content-Type", content_type.decode())
            if policy:
                self.send_header("Content-Security-Policy", policy.decode())
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


class BootstrapParent(html.parser.HTMLParser):
    """Counts the elements beside the inline script, inside the element that holds it."""

    def __init__(self):
        super().__init__()
        self.stack = []  # [tag, children] per open element
        self.rendered = None

    def handle_starttag(self, tag, attrs):
        if self.stack:
            self.stack[-1][1] += 1
        self.stack.append([tag, 0])
        if tag == "script" and "src" not in dict(attrs) and len(self.stack) > 1:
            self.holder = self.stack[-2]

    def handle_endtag(self, tag):
        while self.stack:
            closed = self.stack.pop()
            if getattr(self, "holder", None) is closed:
                self.rendered = closed[1] - 1  # elements other than the script itself
            if closed[0] == tag:
                break


def load(tamper):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(tamper))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with tempfile.TemporaryDirectory() as profile:
            chromium = subprocess.run(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
                 f"--user-data-dir={profile}", "--virtual-time-budget=10000", "--dump-dom",
                 f"http://127.0.0.1:{server.server_port}/"],
                capture_output=True, text=True, timeout=120)
    finally:
        server.shutdown()
    parser = BootstrapParent()
    parser.feed(chromium.stdout)
    # Chromium reports each script the policy blocks on its console, which it logs here.
    refused = [line for line in chromium.stderr.splitlines()
               if "Content Security Policy" in line and "script-src" in line]
    return parser.rendered, refused


def main():
    rendered, refused = load(tamper=False)
    print(f"page: {rendered} element(s) rendered beside the bootstrap; {len(refused)} refused")
    for line in refused:
        print(line)
    ok = bool(rendered) and not refused
    rendered, refused = load(tamper=True)
    print(f"changed bootstrap: {rendered} element(s) rendered; {len(refused)} refused")
    ok = ok and not rendered and any("inline script" in line for line in refused)
    for report in SANITIZER_REPORTS:
        print(report)
    ok = ok and not SANITIZER_REPORTS
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
