"""The real window on a virtual display: title, size, picture, closing."""

import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "x11"))
import xsession  # noqa: E402

ARGS = None


class WindowTest(unittest.TestCase):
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
        shot = program.screenshot(window, os.path.join(ARGS.output_dir, "window.png"))
        self.assertGreater(os.path.getsize(shot), 0)
        self.request_close(program, window)
        self.assertEqual(program.wait_exit(), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-request", required=True)
    parser.add_argument("--output-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
