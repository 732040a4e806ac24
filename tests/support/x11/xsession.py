"""A virtual X display and the program's window on it, for the window tests.

Every wait here is bounded; nothing talks to the network.
"""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time


class Timeout(AssertionError):
    pass


# How long one run of an X or image tool may take: generous, since on a loaded machine a
# screenshot and its comparison can take many seconds.
TOOL_TIMEOUT = 120


def wait_for(condition, timeout, what):
    """Polls `condition` until it returns a true value, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def differing_pixels(first, second):
    """How many pixels of two pictures of the same size differ noticeably."""
    result = subprocess.run(["compare", "-metric", "AE", "-fuzz", "5%", first, second, "null:"],
                            capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    return float(result.stderr.split()[0])


def pixel(path, x, y):
    """The (red, green, blue) values, 0 to 255, of one pixel of a picture."""
    text = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                           f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                          capture_output=True, text=True, timeout=TOOL_TIMEOUT, check=True).stdout
    return tuple(int(v) for v in text.split(","))


class VirtualDisplay:
    """Xvfb on a display number it picks itself; started again when the display it
    announced does not answer (another server took the number at the same moment)."""

    def __init__(self, width=1280, height=1024):
        for _ in range(3):
            self._start(width, height)
            if self._answers():
                return
            self.close()
        raise AssertionError("no virtual display could be started")

    def _start(self, width, height):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = wait_for(lambda: announced.readline().strip() or self.process.poll() is not None,
                              20, "Xvfb to start")
        self.display = f":{number}"

    def _answers(self):
        if self.process.poll() is not None:
            return False
        probe = subprocess.run(["xdpyinfo", "-display", self.display], capture_output=True,
                               timeout=TOOL_TIMEOUT)
        return probe.returncode == 0

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Program:
    """The program under test, with a home of its own so that its data stays apart."""

    def __init__(self, path, display, home=None, env=None):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="velkor-window-")
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("XDG_", "WAYLAND", "LC_", "LANG"))}
        environment.update({
            "DISPLAY": display, "HOME": self.home, "LANG": "C.UTF-8",
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "runtime"),
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
        })
        os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        environment.update(env or {})
        self.display = display
        self.environment = environment
        self.stderr_path = os.path.join(self.home, "stderr.txt")
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen([path], env=environment, stdout=subprocess.PIPE,
                                            stderr=stderr, text=True)
        self.lines = []
        self.lines_changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader.start()

    def _read_stdout(self):
        for line in self.process.stdout:
            with self.lines_changed:
                self.lines.append(line.rstrip("\n"))
                self.lines_changed.notify_all()

    def wait_line(self, prefix, timeout=60):
        """The first line of standard output that starts with `prefix`, without it."""
        deadline = time.monotonic() + timeout
        with self.lines_changed:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line[len(prefix):]
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self.reader.is_alive():
                    raise Timeout(f"no line starting with {prefix!r} within {timeout} s;"
                                  f" output so far: {self.lines}; errors: {self.errors()}")
                self.lines_changed.wait(min(left, 0.2))

    def click(self, window, x, y):
        self.x("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")

    def x(self, *args, check=True):
        return subprocess.run(list(args), env=self.environment, capture_output=True, text=True,
                              timeout=TOOL_TIMEOUT, check=check).stdout

    def find_window(self, title="velkor", timeout=60):
        """The program's toplevel window (GTK also makes a small leader window of the
        same name): the visible one that is larger than 10 × 10."""
        def found():
            if self.process.poll() is not None:
                raise AssertionError(f"the program ended early with {self.process.returncode}:"
                                     f" {self.errors()}")
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                         check=False).split()
            for window in ids:
                if self.geometry(window)[2:] != (10, 10):
                    return window
            return None
        return wait_for(found, timeout, f"a window named {title}")

    def geometry(self, window):
        info = self.x("xwininfo", "-id", window)
        values = {key: int(value) for key, value in
                  re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                             info)}
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"],
                values["Width"], values["Height"])

    def title(self, window):
        return self.x("xdotool", "getwindowname", window).strip()

    def screenshot(self, window, path):
        """A picture of the window as it is on the screen. The web view draws into a
        window of its own, so the picture is cut from the whole screen."""
        x, y, width, height = self.geometry(window)
        self.x("import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", path)
        return path

    def colours(self, path):
        """How many different colours a picture holds."""
        return int(self.x("identify", "-format", "%k", path).strip())

    def wait_exit(self, timeout=120):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout(f"the program did not end within {timeout} s")

    def errors(self):
        """What the program wrote to standard error so far."""
        with open(self.stderr_path) as f:
            return f.read()

    def close(self):
        if self.process.stdout.closed:
            return
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(10)
        self.process.stdout.close()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
