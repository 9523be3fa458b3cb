"""talvo_info from outside: golden records, whole tables against the library,
the heat map rendered by a real SVG renderer, bad input and write errors.

TALVO_INFO names the executable and INFO_REFERENCE the program that writes the
library's tables (CTest sets both). TALVO_UPDATE_GOLDEN=1 rewrites the golden
files from the current output instead of comparing.
"""

import csv
import io
import json
import os
import shlex
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
import zlib
from collections import Counter
from pathlib import Path

TALVO_INFO = os.environ.get("TALVO_INFO", "")
INFO_REFERENCE = os.environ.get("INFO_REFERENCE", "")
EXPECTED_DIR = Path(__file__).resolve().parent / "expected"
UPDATE = os.environ.get("TALVO_UPDATE_GOLDEN") == "1"
TILES = 1472
SVG = "{http://www.w3.org/2000/svg}"

try:
    import numpy
except ImportError:  # reported by the tests that need it
    numpy = None


def info(*args, **kwargs):
    return subprocess.run([TALVO_INFO, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, **kwargs)


def reference(kind, order):
    """The library's table as a list of rows, from INFO_REFERENCE."""
    raw = subprocess.run([INFO_REFERENCE, kind, order], capture_output=True, check=True,
                         timeout=120).stdout
    values = struct.unpack(f"<{TILES * TILES}i", raw)
    return [values[row * TILES:(row + 1) * TILES] for row in range(TILES)]


def read_png(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour)
        elif kind == b"IDAT":
            idat += body
    channels = 4 if colour == 6 else 3
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


class InfoTest(unittest.TestCase):
    def assertRuns(self, result):
        """Status 0 and nothing on standard error."""
        self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), result.args)

    def assertGolden(self, name, commands):
        """The transcript of `commands` (argument lists) equals expected/NAME."""
        transcript = ""
        for args in commands:
            result = info(*args)
            self.assertRuns(result)
            transcript += f"$ talvo_info {shlex.join(args)}\n{result.stdout.decode()}\n"
        path = EXPECTED_DIR / name
        if UPDATE:
            path.write_text(transcript)
        self.assertEqual(transcript, path.read_text())


class Records(InfoTest):
    def test_tile(self):
        self.assertGolden("tile.txt", [
            ["tile", "0", "1", "5", "45", "46", "0x5bf"],
            ["tile", "--physical", "0", "130", "1409", "63"],
            ["tile", "--format", "json", "5", "1471"],
            ["tile", "--physical", "--format=json", "0x5bd"],
        ])

    def test_time(self):
        self.assertGolden("time.txt", [
            ["time", "5", "1000"],
            ["time", "1471", "1471"],
            ["time", "--physical", "109", "714"],
            ["time", "--physical", "0x5a0", "0"],
            ["time", "--format", "json", "5", "1000"],
            ["time", "--physical", "--format", "json", "1", "1412"],
        ])

    def test_memory(self):
        spans = [["0x4C000", "0"], ["0x4C000", "5"], ["0x4c000", "0x4000"], ["5", "1"],
                 ["0x3FFF", "1"], ["0x7C000", "0x1000"], ["0x7FFFC", "2"],
                 ["0x80000", "0x2001"], ["0xE7FFC", "1"], ["0xFFFFFFF0", "100"],
                 ["0xFFFFFFFF", "1"], ["0xFFFFFFF0", "0xFFFFFFFF"]]
        self.assertGolden("memory.txt", [["memory", *span] for span in spans] +
                          [["memory", "--format", "json", *span] for span in spans[1::3]])

    def test_whole_address_space(self):
        text = info("memory", "0", "0xffffffff")
        self.assertRuns(text)
        lines = text.stdout.decode().splitlines()
        self.assertEqual(lines[0], "span 0x00000000 up to 0xffffffff (4294967295 words; "
                                   "the end saturates at 0xffffffff)")
        self.assertEqual(lines[-1], "131088 elements")
        self.assertEqual(len(lines), 131088 + 3)
        record = json.loads(info("memory", "--format=json", "0", "0xffffffff").stdout)
        self.assertEqual(len(record["elements"]), 131088)
        self.assertEqual(record["elements"][31], {"interleaved": False, "index": 31,
                                                  "first_byte": 0x7C000, "last_byte": 0x7FFFF})
        self.assertEqual(record["elements"][-1], {"interleaved": True, "index": 131055,
                                                  "first_byte": 0xFFFF8000,
                                                  "last_byte": 0xFFFFFFFF})
        self.assertTrue(record["saturated"])

    def test_map(self):
        self.assertGolden("map.txt", [
            ["map"],
            ["map", "--from", "5"],
            ["map", "--physical", "--from", "0x5a0", "--of", "paired"],
        ])
        self.assertGolden("map.json.txt", [
            ["map", "--format", "json"],
            ["map", "--format", "json", "--from", "5", "--of", "paired"],
        ])

    def test_map_json_places_every_tile_once(self):
        record = json.loads(info("map", "--format", "json", "--from", "1000").stdout)
        logical = [tile for row in record["grid"] for group in row for side in group
                   for tile in side]
        self.assertEqual(sorted(logical), list(range(TILES)))
        # grid[row][group][side][lane] holds logical 2k at lane 0 and 2k + 1 at lane 1.
        for row in record["grid"]:
            for group in row:
                for lane0, lane1 in group:
                    self.assertEqual(lane1, lane0 + 1)
        times = {tile: value
                 for grid_row, value_row in zip(record["grid"], record["values"])
                 for grid_group, value_group in zip(grid_row, value_row)
                 for grid_side, value_side in zip(grid_group, value_group)
                 for tile, value in zip(grid_side, value_side)}
        self.assertEqual(times[5], json.loads(
            info("time", "--format=json", "1000", "5").stdout)["time_to_mux"])


class Tables(InfoTest):
    """Every value of every table equals the library's, in each form and order."""

    def check_csv(self, text, expected):
        rows = list(csv.reader(io.StringIO(text.decode())))
        self.assertEqual(rows[0], ["source/destination"] + [str(i) for i in range(TILES)])
        self.assertEqual(len(rows), TILES + 1)
        for i, row in enumerate(rows[1:]):
            self.assertEqual(row[0], str(i))
            self.assertEqual(tuple(map(int, row[1:])), expected[i], f"row {i}")

    def check_npy(self, data, expected):
        if numpy is None:
            self.fail("numpy is missing: install python3-numpy")
        length = struct.unpack("<H", data[8:10])[0]
        self.assertEqual(data[:8], b"\x93NUMPY\x01\x00")
        self.assertEqual((10 + length) % 64, 0, "the data is not 64-byte aligned")
        array = numpy.load(io.BytesIO(data), allow_pickle=False)
        self.assertEqual(array.dtype.str, "<i4")
        self.assertEqual(array.shape, (TILES, TILES))
        self.assertTrue(array.flags.c_contiguous)
        self.assertTrue(numpy.array_equal(array, numpy.array(expected, dtype="<i4")))

    def check_json(self, text, kind, order, expected):
        record = json.loads(text)
        self.assertEqual((record["table"], record["ids"]), (kind, order))
        self.assertEqual([tuple(row) for row in record["rows"]], expected)

    def test_every_table(self):
        for kind in ("time", "paired", "displacement"):
            for order in ("logical", "physical"):
                expected = reference(kind, order)
                flags = ["--physical"] if order == "physical" else []
                for form in ("csv", "npy", "json"):
                    with self.subTest(kind=kind, order=order, form=form):
                        result = info("table", kind, *flags, "--format", form)
                        self.assertRuns(result)
                        if form == "csv":
                            self.check_csv(result.stdout, expected)
                        elif form == "npy":
                            self.check_npy(result.stdout, expected)
                        else:
                            self.check_json(result.stdout, kind, order, expected)

    def test_csv_is_the_default_and_agrees_with_time(self):
        table = list(csv.reader(io.StringIO(info("table", "time").stdout.decode())))
        for source, destination in [(5, 1000), (1471, 0), (0, 0), (700, 1300)]:
            record = json.loads(info("time", "--format=json", str(source),
                                     str(destination)).stdout)
            self.assertEqual(int(table[source + 1][destination + 1]), record["time_to_mux"])


class HeatMap(InfoTest):
    """The SVG is well-formed, renders, and tiles take their legend colours."""

    def render(self, *args):
        svg = info("map", "--format", "svg", *args)
        self.assertRuns(svg)
        lint = subprocess.run(["xmllint", "--noout", "-"], input=svg.stdout,
                              capture_output=True, timeout=60)
        self.assertEqual((lint.returncode, lint.stderr), (0, b""))
        png = subprocess.run(["rsvg-convert", "--format", "png"], input=svg.stdout,
                             capture_output=True, timeout=120)
        self.assertEqual((png.returncode, png.stderr), (0, b""))
        root = ElementTree.fromstring(svg.stdout)
        width, height, pixels = read_png(png.stdout)
        self.assertEqual((width, height), (int(root.get("width")), int(root.get("height"))))
        return root, pixels

    @staticmethod
    def colour_of(root, pixels, element_id):
        """The commonest rendered colour inside the rectangle `element_id`."""
        rect = root.find(f".//{SVG}rect[@id='{element_id}']")
        x, y = int(float(rect.get("x"))), int(float(rect.get("y")))
        w, h = int(float(rect.get("width"))), int(float(rect.get("height")))
        return Counter(pixels[j][i] for j in range(y, y + h)
                       for i in range(x, x + w)).most_common(1)[0][0]

    def legend(self, root):
        """(min, max) of each legend entry, read from its label as a person would."""
        ranges = []
        for i in range(100):
            label = root.find(f".//{SVG}text[@id='legend-label-{i}']")
            if label is None:
                break
            numbers = [int(part) for part in label.text.split(" to ")]
            ranges.append((numbers[0], numbers[-1]))
        self.assertGreater(len(ranges), 1)
        return ranges

    def check_heat(self, source, of, args):
        root, pixels = self.render(*args)
        values = reference(of, "logical")[source]
        farthest = max(range(TILES), key=lambda tile: values[tile])
        ranges = self.legend(root)
        for tile in (source, farthest):
            entry = next(i for i, (low, high) in enumerate(ranges) if low <= values[tile] <= high)
            self.assertEqual(self.colour_of(root, pixels, f"tile-{tile}"),
                             self.colour_of(root, pixels, f"legend-{entry}"),
                             f"tile {tile} (value {values[tile]}) against legend entry {entry}")
        self.assertEqual(ranges[-1][0] <= values[farthest] <= ranges[-1][1], True)
        # Legend entries differ, so the comparison above tells bins apart.
        colours = [self.colour_of(root, pixels, f"legend-{i}") for i in range(len(ranges))]
        self.assertEqual(len(set(colours)), len(colours))

    def test_time_from_a_tile(self):
        self.check_heat(5, "time", ["--from", "5"])

    def test_paired_time_from_a_physical_tile(self):
        # Physical 0x5a0 is logical 780, in the last row of column group 8.
        self.check_heat(780, "paired", ["--physical", "--from", "0x5a0", "--of", "paired"])

    def test_plain_map_renders(self):
        root, _ = self.render()
        labels = {int(text.text) for text in root.iter(f"{SVG}text")
                  if text.text.isdigit() and text.get("font-size") == "10"}
        self.assertEqual(labels, set(range(TILES)))


class BadInput(InfoTest):
    CASES = [
        ([], "no command given"),
        (["frob"], "'frob'"),
        (["--bogus"], "'--bogus'"),
        (["tile", "--bogus", "5"], "'--bogus'"),
        (["tile", "5", "-x"], "'-x'"),
        (["tile"], "ID"),
        (["tile", "1472"], "'1472'"),
        (["tile", "5", "99999999999999999999999"], "'99999999999999999999999'"),
        (["tile", "--physical", "0x5c0"], "'0x5c0'"),
        (["tile", "abc"], "'abc'"),
        (["tile", "-5"], "'-5'"),
        (["tile", "1.5"], "'1.5'"),
        (["tile", "--format", "yaml", "5"], "'yaml'"),
        (["tile", "5", "--format"], "--format"),
        (["time", "5"], "DESTINATION"),
        (["time", "5", "1000", "7"], "'7'"),
        (["time", "5", "0x"], "'0x'"),
        (["time", "--physical", "5", "1472"], "'1472'"),
        (["table"], "KIND"),
        (["table", "latency"], "'latency'"),
        (["table", "time", "--format", "xlsx"], "'xlsx'"),
        (["map", "--format", "png"], "'png'"),
        (["map", "--from", "1472"], "'1472'"),
        (["map", "--from", "5", "--of", "displacement"], "'displacement'"),
        (["map", "--of", "paired"], "--of"),
        (["memory", "0x100000000", "1"], "'0x100000000'"),
        (["memory", "0", "4294967296"], "'4294967296'"),
        (["memory", "0", "-1"], "'-1'"),
        (["memory", "0x", "1"], "'0x'"),
        (["memory", "12", "x1"], "'x1'"),
        (["memory", "1"], "WORDS"),
        (["tile", "1\n2"], "'1\\x0a2'"),
    ]

    def test_each_is_refused_on_standard_error_alone(self):
        for args, named in self.CASES:
            with self.subTest(args=args):
                result = info(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                first = result.stderr.decode().split("\n")[0]
                self.assertTrue(first.startswith("error: "), first)
                self.assertIn(named, first)
                self.assertIn("--help", result.stderr.decode())


class Help(InfoTest):
    def test_the_tool_and_each_command(self):
        for args, usage in [([], "Usage: talvo_info [OPTIONS] SUBCOMMAND"),
                            (["tile"], "Usage: talvo_info tile [OPTIONS] ID..."),
                            (["time"], "Usage: talvo_info time [OPTIONS] SOURCE DESTINATION"),
                            (["table"], "Usage: talvo_info table [OPTIONS] KIND"),
                            (["map"], "Usage: talvo_info map [OPTIONS]"),
                            (["memory"], "Usage: talvo_info memory [OPTIONS] ADDRESS WORDS")]:
            for flag in ("--help", "-h"):
                with self.subTest(args=args, flag=flag):
                    result = info(*args, flag)
                    self.assertRuns(result)
                    text = result.stdout.decode()
                    self.assertIn(usage, text)
                    self.assertTrue(text.endswith("\n") and not text.endswith("\n\n"))
                    if args != ["table"]:
                        self.assertIn("decimal, or hexadecimal after 0x", text)


class WriteErrors(InfoTest):
    """A failed write is an error with a message, never a quiet success."""

    COMMANDS = [["tile", "5"], ["map", "--format", "svg"], ["table", "time"],
                ["table", "paired", "--format", "npy"], ["memory", "0", "0xffffffff"]]

    def test_a_full_device(self):
        for args in self.COMMANDS:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = subprocess.run([TALVO_INFO, *args], stdout=full,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"error: cannot write to standard output: "
                                                b"No space left on device\n")

    def test_a_closed_pipe(self):
        for args in self.COMMANDS:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = subprocess.run([TALVO_INFO, *args], stdout=write_end,
                                        stderr=subprocess.PIPE, timeout=60)
                os.close(write_end)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b"error: cannot write to standard output: Broken pipe\n")


if __name__ == "__main__":
    unittest.main()
