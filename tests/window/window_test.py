"""The real window on a virtual display: its frame, the page bridge, closing, and the
program itself with its control page."""

import argparse
import asyncio
import http.server
import json
import os
import re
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
import websockets  # noqa: E402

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
                       timeout=xsession.TOOL_TIMEOUT)

    def test_window_has_its_title_and_size_and_closes_with_exit_code_0(self):
        program = self.start()
        window = program.find_window(timeout=120)
        self.assertEqual(program.title(window), "velkor")
        self.assertEqual(program.geometry(window)[2:], (800, 600))
        program.wait_line("REPORT ", timeout=120)  # the page has loaded and run
        shot = os.path.join(ARGS.output_dir, "probe-window.png")
        xsession.wait_for(lambda: program.colours(program.screenshot(window, shot)) > 2, 120,
                          "the page to be drawn")
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(120), 0)
        program.wait_line("EVENT close-requested", timeout=120)

    def test_bridge_answers_the_page_of_the_app_origin(self):
        program = self.start(env={"LANG": "fr_FR.UTF-8"})
        report = json.loads(program.wait_line("REPORT ", timeout=120))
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
        self.assertTrue(site.received.wait(120), "the foreign page never reported")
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
        report = json.loads(program.wait_line("REPORT ", timeout=120))
        self.assertEqual(report["value"]["commands"]["openHttps"], {"ok": True, "value": None})
        window = program.find_window(timeout=120)
        program.click(window, 150, 230)  # the link with target "_blank"
        lines = xsession.wait_for(lambda: len(read_lines(record)) >= 2 and read_lines(record),
                                  120, "both addresses to reach the handler")
        self.assertEqual(sorted(lines),
                         ["https://127.0.0.1:9/direct", "https://127.0.0.1:9/linked"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StatusSocket:
    """A client of the program's status WebSocket (Python websockets) whose own event loop
    runs on a thread of its own; every event it receives is kept, in order."""

    def __init__(self, port, timeout=120):
        self.events = []
        self.seen = 0  # how many of `events` a wait has already gone past
        self.changed = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.socket = self._run(self._connect(port, timeout), timeout + 20)
        self.reading = asyncio.run_coroutine_threadsafe(self._read(), self.loop)

    def _run(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _connect(self, port, timeout):
        # The program binds its port while the window comes up: connect again until then.
        deadline = self.loop.time() + timeout
        while True:
            try:
                return await websockets.connect(f"ws://127.0.0.1:{port}/proxy/status",
                                                compression=None, open_timeout=60,
                                                ping_interval=None)
            except (OSError, asyncio.TimeoutError, websockets.exceptions.InvalidHandshake):
                if self.loop.time() > deadline:
                    raise
                await asyncio.sleep(0.1)

    async def _read(self):
        async for message in self.socket:
            with self.changed:
                self.events.append(json.loads(message))
                self.changed.notify_all()

    def send(self, event):
        self._run(self.socket.send(json.dumps(event)))

    def wait_event(self, expected, timeout=60):
        """Waits until `expected` arrives after the events already waited past; returns
        whether it did."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                while self.seen < len(self.events):
                    self.seen += 1
                    if self.events[self.seen - 1] == expected:
                        return True
                left = deadline - time.monotonic()
                if left <= 0 or self.reading.done():
                    return False
                self.changed.wait(min(left, 0.2))

    def close(self):
        try:
            self._run(self.socket.close())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(20)
            self.loop.close()


def status_event(status):
    return {"type": "status", "action": "set", "payload": {"status": status}}


def ip_event(ip):
    return {"type": "ip", "action": "set", "payload": {"ip": ip}}


# Where the control page's elements are in the 800 × 600 window.
ENABLED_BUTTON = (321, 408)
ENABLED_BUTTON_EDGE = (255, 420)  # dark blue while the relay is enabled
DISABLED_BUTTON_EDGE = (545, 420)  # dark blue while the relay is disabled
CONFIRM_CLOSE_BUTTON = (477, 369)
CONFIRM_BUTTON_EDGE = (442, 382)  # red
LANGUAGE_SELECT = (573, 145)
FRENCH_CHOICE = (574, 191)
# The strip along the bottom edge where the footer stands, right-aligned: the robot's
# address to the left of the version.
FOOTER = (300, 572, 500, 28)  # x, y, width, height
PLAIN_BACKGROUND = (20, 300)  # the page's gold, unless a dialog's backdrop lies over it
GOLD = (0xec, 0xb9, 0x66)
ACTIVE_BUTTON_EDGE = DISABLED_BUTTON_EDGE  # the relay starts disabled
DARK_BLUE = (0x0d, 0x47, 0xa1)


def crop(picture, region, path):
    x, y, width, height = region
    subprocess.run(["convert", picture, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path],
                   check=True, timeout=xsession.TOOL_TIMEOUT)
    return path


def ink(path):
    """The left and right edge of what is drawn on a picture's plain background, or None
    when nothing is."""
    box = subprocess.run(["convert", path, "-fuzz", "10%", "-format", "%@", "info:"],
                         capture_output=True, text=True, check=True,
                         timeout=xsession.TOOL_TIMEOUT).stdout
    width, height, left, _ = (int(v) for v in re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box).groups())
    if width == 0 or height == 0 or (width, height) == (1, 1):
        return None
    return left, left + width


def is_dark_blue(colour):
    red, _, blue = colour
    return blue > 120 and red < 60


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

    def connect(self):
        """A status WebSocket client, once it has had the program's first event."""
        client = StatusSocket(self.port)
        self.addCleanup(client.close)
        self.assertTrue(client.wait_event(
            {"type": "proxy_status", "version": 1, "status": False, "ip": None}),
            f"no first event; received {client.events}")
        return client

    def shown(self, program, name):
        """The window once its page is drawn, and the picture of it."""
        window = program.find_window(timeout=120)
        shot = os.path.join(ARGS.output_dir, name)
        xsession.wait_for(lambda: program.colours(program.screenshot(window, shot)) > 2, 120,
                          "the page to be drawn")
        return window, shot

    def settled(self, program, window, name, region, differs_from=None, timeout=120):
        """The picture of `region` once it differs from the picture `differs_from` (when
        given) and two pictures of it in a row agree: the page has drawn the change."""
        shot = os.path.join(ARGS.output_dir, "whole-" + name)
        current = os.path.join(ARGS.output_dir, "current-" + name)
        previous = os.path.join(ARGS.output_dir, name)
        state = {"previous": False}  # whether `previous` holds a changed picture

        def still():
            crop(program.screenshot(window, shot), region, current)
            changed = differs_from is None or xsession.differing_pixels(current, differs_from) > 0
            same = state["previous"] and xsession.differing_pixels(current, previous) == 0
            os.replace(current, previous)
            state["previous"] = changed
            return changed and same
        xsession.wait_for(still, timeout, f"{name} to show the change and settle")
        return previous

    def ready(self, program, window, name):
        """The footer once the page shows the version in it, with no dialog over the page:
        the page has had its first answers from the program and subscribes to its events
        right after."""
        footer = os.path.join(ARGS.output_dir, name)
        shot = os.path.join(ARGS.output_dir, "whole-" + name)

        def version_shown():
            program.screenshot(window, shot)
            return (xsession.pixel(shot, *PLAIN_BACKGROUND) == GOLD and
                    ink(crop(shot, FOOTER, footer)))
        xsession.wait_for(version_shown, 120, "the footer to show the version")
        return self.settled(program, window, name, FOOTER)

    def switch_shows(self, program, window, enabled):
        shot = os.path.join(ARGS.output_dir, "velkor-switch.png")

        def shown():
            program.screenshot(window, shot)
            return (is_dark_blue(xsession.pixel(shot, *ENABLED_BUTTON_EDGE)) == enabled and
                    is_dark_blue(xsession.pixel(shot, *DISABLED_BUTTON_EDGE)) != enabled)
        xsession.wait_for(shown, 120, f"the switch to show the relay {('off', 'on')[enabled]}")

    def click_until_announced(self, program, window, where, client, event):
        """Clicks at `where` until the status socket announces `event`: a click that comes
        under the dialog of a server still starting does nothing."""
        for _ in range(12):
            program.click(window, *where)
            if client.wait_event(event, timeout=10):
                return
        self.fail(f"no {event} after the clicks; received {client.events}")

    def request_close(self, program, window):
        subprocess.run([ARGS.close_request, window], env=program.environment, check=True,
                       timeout=xsession.TOOL_TIMEOUT)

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
        self.assertEqual(program.wait_exit(120), 0)
        if development_server:
            with self.assertRaises(BlockingIOError, msg="a connection to port 1420"):
                development_server.accept()

    def test_window_shows_the_page_gold_from_its_first_frame(self):
        # The screen under a point of plain background, read every few milliseconds from
        # the moment the window is mapped until the card is drawn: a cold start (a fresh
        # home) must show nothing but the page's gold there, never the toolkit's grey or
        # an empty white view.
        watcher = subprocess.Popen(
            [ARGS.frame_colours, "velkor", "120", "%d,%d" % PLAIN_BACKGROUND,
             "%d,%d=%02x%02x%02x" % (ACTIVE_BUTTON_EDGE + DARK_BLUE)],
            env={**os.environ, "DISPLAY": self.display.display}, stdout=subprocess.PIPE,
            text=True)
        self.addCleanup(watcher.kill)
        program = self.start()
        output, _ = watcher.communicate(timeout=180)
        self.assertEqual(watcher.returncode, 0, f"the card was not drawn: {output}")
        colours = [line.split()[2] for line in output.splitlines() if line.startswith("colour")]
        self.assertTrue(colours)
        for colour in colours:
            shown = tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))
            self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(shown, GOLD)),
                            f"a frame showed #{colour} where the page is gold: {output}")
        program.close()

    def test_a_click_switches_the_relay_on_and_closing_it_then_is_confirmed(self):
        program = self.start()
        client = self.connect()
        window, _ = self.shown(program, "velkor-relay-off.png")
        self.ready(program, window, "velkor-footer-ready.png")
        self.switch_shows(program, window, enabled=False)

        self.click_until_announced(program, window, ENABLED_BUTTON, client, status_event(True))
        self.switch_shows(program, window, enabled=True)

        for _ in range(3):
            self.request_close(program, window)
        dialog = os.path.join(ARGS.output_dir, "velkor-close-dialog.png")

        def confirmation_shown_or_ended():
            if program.process.poll() is not None:
                return True
            red, green, _ = xsession.pixel(program.screenshot(window, dialog),
                                           *CONFIRM_BUTTON_EDGE)
            return red > 150 and green < 80
        xsession.wait_for(confirmation_shown_or_ended, 120, "the page's close confirmation")
        self.assertIsNone(program.process.poll(), "the window closed with the relay on")
        self.assertEqual(program.find_window(timeout=120), window)
        program.click(window, *CONFIRM_CLOSE_BUTTON)
        self.assertEqual(program.wait_exit(120), 0)

    def test_robot_address_set_on_the_status_socket_shows_in_the_footer(self):
        program = self.start()
        client = self.connect()
        window, _ = self.shown(program, "velkor-footer.png")
        no_address = self.ready(program, window, "footer-no-address.png")

        def show(address, name, previous):
            client.send(ip_event(address))
            self.assertTrue(client.wait_event(ip_event(address)),
                            f"{address} not announced; received {client.events}")
            return self.settled(program, window, name, FOOTER, differs_from=previous)

        short = show("10.0.0.1", "footer-short-address.png", no_address)
        long = show("192.168.100.200", "footer-long-address.png", short)
        # The footer keeps to the right edge and grows to the left with the address.
        (version_left, right), (short_left, short_right), (long_left, long_right) = (
            ink(no_address), ink(short), ink(long))
        self.assertEqual((short_right, long_right), (right, right))
        self.assertLess(short_left, version_left)
        self.assertLess(long_left, short_left)

        # The same address draws the same footer; clearing it leaves the version alone.
        self.assertEqual(xsession.differing_pixels(
            show("10.0.0.1", "footer-short-again.png", long), short), 0)
        self.assertEqual(xsession.differing_pixels(
            show(None, "footer-cleared.png", short), no_address), 0)

    def test_language_choice_survives_a_restart(self):
        home = tempfile.mkdtemp(prefix="velkor-window-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        whole = (0, 0, 800, 600)
        program = self.start(home=home)
        window, _ = self.shown(program, "velkor-english-window.png")
        self.ready(program, window, "velkor-english-footer.png")
        english = self.settled(program, window, "velkor-english.png", whole)
        program.click(window, *LANGUAGE_SELECT)
        listed = self.settled(program, window, "velkor-languages.png", whole,
                              differs_from=english)  # the list of languages is open
        program.click(window, *FRENCH_CHOICE)
        chosen = self.settled(program, window, "velkor-french.png", whole, differs_from=listed)
        changed_by_choice = xsession.differing_pixels(english, chosen)
        self.assertGreater(changed_by_choice, 2000, "choosing French changed nothing")
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(120), 0)

        program = self.start(home=home)
        window, _ = self.shown(program, "velkor-french-window.png")
        self.ready(program, window, "velkor-french-footer.png")
        # The page applies the stored choice before it asks the program for the version.
        restarted = self.settled(program, window, "velkor-french-restarted.png", whole)
        self.assertLess(xsession.differing_pixels(chosen, restarted), changed_by_choice / 5,
                        "the page did not start in French again")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-request", required=True)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--frame-colours", required=True)
    parser.add_argument("--velkor", help="the program; without it only the probe is tested")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
