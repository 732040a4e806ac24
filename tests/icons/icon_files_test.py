"""The program's icon files: each one there, and the ICO and ICNS containers well formed,
every picture in them a PNG that decodes at the size its entry states.

Usage: icon_files_test.py ICONS_DIR"""

import os
import struct
import subprocess
import sys
import unittest

ICONS = None

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICO_SIZES = [16, 24, 32, 48, 64, 256]
ICNS_SIZES = {"icp4": 16, "icp5": 32, "ic11": 32, "ic12": 64, "ic07": 128, "ic08": 256,
              "ic13": 256, "ic09": 512, "ic14": 512, "ic10": 1024}


def read(name):
    with open(os.path.join(ICONS, name), "rb") as f:
        return f.read()


def decoded_size(png):
    """(width, height) as ImageMagick finds them after decoding the whole picture; a
    damaged picture fails."""
    result = subprocess.run(["identify", "-regard-warnings", "-format", "%w %h", "png:-"],
                            input=png, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"the picture does not decode: {result.stderr.decode()}")
    return tuple(int(v) for v in result.stdout.split())


def ico_entries(data):
    """[(width, height, bits per pixel, picture)] from an ICO file, checking its framing."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if (reserved, kind) != (0, 1):
        raise AssertionError(f"not an icon directory: {reserved}, {kind}")
    entries = []
    end_of_directory = 6 + 16 * count
    for index in range(count):
        width, height, colours, zero, planes, bits, length, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * index)
        if (colours, zero, planes) != (0, 0, 1):
            raise AssertionError(f"entry {index}: {colours}, {zero}, {planes}")
        if offset < end_of_directory or offset + length > len(data):
            raise AssertionError(f"entry {index} lies outside the file")
        entries.append((width or 256, height or 256, bits, data[offset:offset + length]))
    return entries


def icns_chunks(data):
    """[(type, picture)] from an ICNS file, checking that its chunks fill it exactly."""
    magic, length = struct.unpack_from(">4sI", data, 0)
    if magic != b"icns" or length != len(data):
        raise AssertionError(f"header {magic!r} {length} for a file of {len(data)} bytes")
    chunks, at = [], 8
    while at < len(data):
        kind, length = struct.unpack_from(">4sI", data, at)
        if length < 8 or at + length > len(data):
            raise AssertionError(f"chunk {kind!r} at {at} runs past the end")
        chunks.append((kind.decode("latin1"), data[at + 8:at + length]))
        at += length
    return chunks


class IconFilesTest(unittest.TestCase):
    def test_every_listed_icon_file_is_there(self):
        for name in ("32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"):
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(os.path.join(ICONS, name)))

    def test_ico_holds_one_png_of_each_size(self):
        entries = ico_entries(read("icon.ico"))
        self.assertEqual([(w, h, bits) for w, h, bits, _ in entries],
                         [(size, size, 32) for size in ICO_SIZES])
        for width, height, _, png in entries:
            with self.subTest(size=width):
                self.assertTrue(png.startswith(PNG_SIGNATURE))
                self.assertEqual(decoded_size(png), (width, height))

    def test_icns_holds_png_chunks_of_the_sizes_their_types_name(self):
        chunks = icns_chunks(read("icon.icns"))
        self.assertEqual(sorted(kind for kind, _ in chunks), sorted(ICNS_SIZES))
        for kind, png in chunks:
            with self.subTest(kind=kind):
                self.assertTrue(png.startswith(PNG_SIGNATURE))
                self.assertEqual(decoded_size(png), (ICNS_SIZES[kind],) * 2)

    def test_containers_show_the_same_drawing_as_the_package_icons(self):
        # The 32 px entry of both containers is the 32 px package icon itself.
        png = read("32x32.png")
        ico = {w: picture for w, _, _, picture in ico_entries(read("icon.ico"))}
        icns = dict(icns_chunks(read("icon.icns")))
        self.assertEqual(ico[32], png)
        self.assertEqual(icns["icp5"], png)


if __name__ == "__main__":
    ICONS = sys.argv.pop(1)
    unittest.main(argv=[sys.argv[0], "-v"])
