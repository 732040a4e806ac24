"""The real window on a virtual display: its frame, the page bridge, closing, and the
program itself with its control page."""

import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "x11"))
import xsession  # noqa: E402

ARGS = None

# A page of another origin that tries the bridge and posts what it got back to its server.
FOREIGN_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head>
<body><script>
(async () => {
  const bridge = window.__VELKOR_BRIDGE__;
  const attempt = async (cmd, args) => {
    try { return { ok: true, value: await bridge.invoke(cmd, args) }; }
    catch (error) { return { ok: false, error }; }
  };
  const results = { hasBridge: !!bridge };
  if (bridge) {
    results.version = await attempt('plugin:app|version');
    results.own = await attempt('probe_report', { name: 'foreign', value: 1 });
  }
  await fetch('/result', { method: 'POST', body: JSON.stringify(results) });
})();
</script></body></html>"""


class ForeignSite:
    """An HTTP server on loopback serving FOREIGN_PAGE and collecting its result."""

    def __init__(self):
        site = self
        self.result = None
        self.received = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                site.result = json.loads(self.rfile.read(length))
                site.received.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/foreign.html"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def install_url_recorder(home):
    """Makes a recorder the system's default handler for web, mail and telephone
    addresses in `home`; returns the file it writes each opened address to."""
    record = os.path.join(home, "opened-urls")
    program = os.path.join(home, "record-url")
    with open(program, "w") as out:
        out.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(program, 0o755)
    applications = os.path.join(home, "data", "applications")
    os.makedirs(applications, exist_ok=True)
    schemes = ["http", "https", "mailto", "tel"]
    with open(os.path.join(applications, "velkor-test-recorder.desktop"), "w") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                  f"Exec={program} %u\n"
                  "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    with open(os.path.join(home, "config", "mimeapps.list"), "w") as out:
        out.write("[Default Applications]\n" +
                  "".join(f"x-scheme-handler/{s}=velkor-test-recorder.desktop\n" for s in schemes))
    return record


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


class WindowTest(unittest.TestCase):
    """The shell over a test page that reports what the bridge does."""
    @classmethod
    def setUpClass(cls):
        cls.display = xsession.VirtualDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, **kwargs):
        program = xsession.Program(ARGS.program, self.display.display, **kwargs)
        self.addCleanup(program.close)
        return program

    def request_close(self, program, window):
        subprocess.run([ARGS.close_request, window], env=program.environment, check=True,
                       timeout=20)

    def test_window_has_its_title_and_size_and_closes_with_exit_code_0(self):
        program = self.start()
        window = program.find_window()
        self.assertEqual(program.title(window), "velkor")
        self.assertEqual(program.geometry(window)[2:], (800, 600))
        program.wait_line("REPORT ")  # the page has loaded and run
        shot = os.path.join(ARGS.output_dir, "probe-window.png")
        xsession.wait_for(lambda: program.colours(program.screenshot(window, shot)) > 2, 10,
                          "the page to be drawn")
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(), 0)
        program.wait_line("EVENT close-requested")

    def test_bridge_answers_the_page_of_the_app_origin(self):
        program = self.start(env={"LANG": "fr_FR.UTF-8"})
        report = json.loads(program.wait_line("REPORT "))
        self.assertEqual(report["name"], "results", report)
        results = report["value"]

        self.assertEqual(results["bridge"], {
            "writable": False, "configurable": False, "kept": True,
            "origin": "velkor://localhost", "language": "fr-FR"})
        self.assertEqual(results["frame"], {"bridgeInFrame": False})
        self.assertEqual(results["policy"], {"inlineRan": False, "evalRan": False})

        serving = results["serving"]
        self.assertEqual(serving["stylesheet"],
                         {"status": 200, "type": "text/css", "policy": None, "start": "body"})
        self.assertEqual(serving["module"]["type"], "text/javascript")
        self.assertIsNone(serving["module"]["policy"])
        for page in ("unknown", "frame"):
            with self.subTest(page=page):
                self.assertEqual(serving[page]["type"], "text/html")
                policy = serving[page]["policy"]
                self.assertIn("default-src 'self'", policy)
                self.assertRegex(policy, r"script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+")
        self.assertEqual(serving["unknown"]["start"], "<!do")  # the page shell

        commands = results["commands"]
        refused = lambda text: {"ok": False, "error": text}  # noqa: E731
        expected = {
            "version": {"ok": True, "value": "1.0.0"},
            "unknown": refused("Command no_such_command not found"),
            "unknownOtherCase": refused("Command Plugin:app|version not found"),
            "trailingBlank": refused("Command plugin:app|version  not allowed by ACL"),
            "windowClose": refused("Command plugin:window|close not allowed by ACL"),
            "openPath": refused("Command plugin:opener|open_path not allowed by ACL"),
            "unknownPlugin": refused("Command plugin:nosuch|thing not allowed by ACL"),
            "grantedWithoutCommand": refused("Command plugin:menu|new not found"),
            "argsNotObject": refused("invalid command message"),
            "listenBadName": refused("invalid args for plugin:event|listen: invalid event name"),
            "openFile": refused("Not allowed to open url file:///etc/hostname"),
        }
        for name, answer in expected.items():
            with self.subTest(call=name):
                self.assertEqual(commands[name], answer)

        events = results["events"]
        self.assertEqual(events["received"], 200)
        self.assertTrue(events["inOrder"])
        self.assertEqual(events["first"]["event"], "probe/ping")
        self.assertEqual(events["first"]["payload"], {"n": 0})
        self.assertIsInstance(events["first"]["id"], int)
        self.assertEqual(events["afterUnlisten"], 0)
        self.assertEqual(events["other"], 1)

    def test_page_of_another_origin_is_refused_every_command(self):
        site = ForeignSite()
        self.addCleanup(site.close)
        self.start(env={"PROBE_FOREIGN_URL": site.url})
        self.assertTrue(site.received.wait(30), "the foreign page never reported")
        self.assertEqual(site.result, {
            "hasBridge": True,
            "version": {"ok": False, "error": "Command plugin:app|version not allowed by ACL"},
            "own": {"ok": False, "error": "Command probe_report not allowed by ACL"},
        })

    def test_link_opener_hands_addresses_in_its_scope_to_the_system_handler(self):
        home = tempfile.mkdtemp(prefix="velkor-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        record = install_url_recorder(home)
        program = self.start(home=home)
        report = json.loads(program.wait_line("REPORT "))
        self.assertEqual(report["value"]["commands"]["openHttps"], {"ok": True, "value": None})
        window = program.find_window()
        program.click(window, 150, 230)  # the link with target "_blank"
        lines = xsession.wait_for(lambda: len(read_lines(record)) >= 2 and read_lines(record),
                                  20, "both addresses to reach the handler")
        self.assertEqual(sorted(lines),
                         ["https://127.0.0.1:9/direct", "https://127.0.0.1:9/linked"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Where the control page's elements are in the 800 × 600 window.
ENABLED_BUTTON = (321, 408)
ENABLED_BUTTON_EDGE = (255, 420)  # dark blue while the relay is enabled
CONFIRM_CLOSE_BUTTON = (477, 369)
CONFIRM_BUTTON_EDGE = (442, 382)  # red
LANGUAGE_SELECT = (573, 145)
FRENCH_CHOICE = (574, 191)


class ProgramWindowTest(unittest.TestCase):
    """The program with its core, server and control page."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.velkor:
            raise unittest.SkipTest("the program is not built")
        cls.display = xsession.VirtualDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def start(self, home=None):
        self.port = free_port()
        program = xsession.Program(ARGS.velkor, self.display.display, home=home,
                                   env={"VELKOR_PORT": str(self.port)})
        self.addCleanup(program.close)
        return program

    def shown(self, program, name):
        """The window once its page is drawn, and the picture of it."""
        window = program.find_window()
        shot = os.path.join(ARGS.output_dir, name)
        xsession.wait_for(lambda: program.colours(program.screenshot(window, shot)) > 2, 60,
                          "the page to be drawn")
        return window, shot

    def request_close(self, program, window):
        subprocess.run([ARGS.close_request, window], env=program.environment, check=True,
                       timeout=20)

    def enable_relay(self, program, window):
        shot = os.path.join(ARGS.output_dir, "velkor-relay-on.png")

        def enabled():
            red, green, blue = xsession.pixel(program.screenshot(window, shot),
                                              *ENABLED_BUTTON_EDGE)
            if blue > 120 and red < 60:
                return True
            # Clicked again until the page shows the answer: the first click may come
            # before the page listens, or under the dialog of a server still starting.
            program.click(window, *ENABLED_BUTTON)
            time.sleep(0.5)
            return False
        xsession.wait_for(enabled, 60, "the switch to show the relay enabled")

    def test_window_shows_the_control_page_and_closes_with_the_relay_off(self):
        # Something listens where the page's development server would be: nothing of
        # the program may connect to it.
        development_server = socket.socket()
        self.addCleanup(development_server.close)
        try:
            development_server.bind(("127.0.0.1", 1420))
            development_server.listen()
            development_server.setblocking(False)
        except OSError:
            development_server.close()
            development_server = None
        program = self.start()
        window, _ = self.shown(program, "velkor-window.png")
        self.assertEqual(program.title(window), "velkor")
        self.assertEqual(program.geometry(window)[2:], (800, 600))
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(), 0)
        if development_server:
            with self.assertRaises(BlockingIOError, msg="a connection to port 1420"):
                development_server.accept()

    def test_close_with_the_relay_on_is_confirmed_in_the_page(self):
        program = self.start()
        window, _ = self.shown(program, "velkor-relay-on.png")
        self.enable_relay(program, window)
        for _ in range(3):
            self.request_close(program, window)
        time.sleep(2)
        self.assertIsNone(program.process.poll(), "the window closed with the relay on")
        self.assertEqual(program.find_window(), window)
        dialog = os.path.join(ARGS.output_dir, "velkor-close-dialog.png")

        def confirmation_shown():
            red, green, _ = xsession.pixel(program.screenshot(window, dialog),
                                           *CONFIRM_BUTTON_EDGE)
            return red > 150 and green < 80
        xsession.wait_for(confirmation_shown, 30, "the page's close confirmation")
        program.click(window, *CONFIRM_CLOSE_BUTTON)
        self.assertEqual(program.wait_exit(), 0)

    def test_language_choice_survives_a_restart(self):
        home = tempfile.mkdtemp(prefix="velkor-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        program = self.start(home=home)
        window, english = self.shown(program, "velkor-english.png")
        program.click(window, *LANGUAGE_SELECT)
        time.sleep(1)
        program.click(window, *FRENCH_CHOICE)
        time.sleep(1)
        chosen = program.screenshot(window, os.path.join(ARGS.output_dir, "velkor-french.png"))
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(), 0)

        program = self.start(home=home)
        window, restarted = self.shown(program, "velkor-french-restarted.png")
        time.sleep(1)  # the page applies the stored choice as it starts
        program.screenshot(window, restarted)
        changed_by_choice = xsession.differing_pixels(english, chosen)
        self.assertGreater(changed_by_choice, 2000, "choosing French changed nothing")
        self.assertLess(xsession.differing_pixels(chosen, restarted), changed_by_choice / 5,
                        "the page did not start in French again")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-request", required=True)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--velkor", help="the program; without it only the probe is tested")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
