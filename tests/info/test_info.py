"""talvo_info from outside: golden records, whole tables and sub-tables against
the library, selections, nearest tiles, maps of the user's values rendered by a
real SVG renderer, output files, pipes and terminals, bad input and write errors.

TALVO_INFO names the executable and INFO_REFERENCE the program that writes the
library's tables (CTest sets both). TALVO_UPDATE_GOLDEN=1 rewrites the golden
files from the current output instead of comparing.
"""

import csv
import io
import json
import os
import pty
import shlex
import struct
import subprocess
import tempfile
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
        self.assertEqual(lines[0], "span 0x00000000-0xfffffffe (4294967295 words; "
                                   "cut short: no span reaches 0xffffffff)")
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
        self.assertEqual((record["first_byte"], record["last_byte"], record["count"]),
                         (0, 0xFFFFFFFE, 131088))
        rows = list(csv.DictReader(io.StringIO(
            info("memory", "--format", "csv", "0", "0xffffffff").stdout.decode())))
        self.assertEqual(len(rows), 131088)
        self.assertEqual(rows[31], {"kind": "non-interleaved", "index": "31",
                                    "first_byte": str(0x7C000), "last_byte": str(0x7FFFF)})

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
            info("time", "--format=json", "1000", "5").stdout)["pairs"][0]["time_to_mux"])


class Tables(InfoTest):
    """Every value of every table equals the library's, in each form and order."""

    def check_csv(self, text, expected, order):
        rows = list(csv.reader(io.StringIO(text.decode())))
        self.assertEqual(rows[0], [f"source_{order}/destination_{order}"] +
                         [str(i) for i in range(TILES)])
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
        self.assertIn("Rows are sources, columns destinations", record["description"])
        self.assertEqual(record["sources"], list(range(TILES)))
        self.assertEqual(record["destinations"], list(range(TILES)))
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
                            self.check_csv(result.stdout, expected, order)
                        elif form == "npy":
                            self.check_npy(result.stdout, expected)
                        else:
                            self.check_json(result.stdout, kind, order, expected)

    def test_csv_is_the_default_and_agrees_with_time(self):
        table = list(csv.reader(io.StringIO(info("table", "time").stdout.decode())))
        for source, destination in [(5, 1000), (1471, 0), (0, 0), (700, 1300)]:
            record = json.loads(info("time", "--format=json", str(source),
                                     str(destination)).stdout)["pairs"][0]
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
        (["tile"], "TILES"),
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
        (["map", "--from", "5", "--of", "latency"], "'latency'"),
        (["map", "--of", "paired"], "--of"),
        (["memory", "0x100000000", "1"], "'0x100000000'"),
        (["memory", "0", "4294967296"], "'4294967296'"),
        (["memory", "0", "-1"], "'-1'"),
        (["memory", "0x", "1"], "'0x'"),
        (["memory", "12", "x1"], "'x1'"),
        (["memory", "1"], "WORDS"),
        (["tile", "1\n2"], "'1\\x0a2'"),
        # selections: the bad item is named
        (["tile", "0-1472"], "'1472'"),
        (["tile", "9-3"], "'9-3'"),
        (["tile", "rows:3"], "'rows'"),
        (["tile", "row:23"], "'row:23'"),
        (["tile", "group:2-16"], "'group:2-16'"),
        (["tile", "column_group:16"], "'column_group:16'"),
        (["tile", "columngroup:1"], "'columngroup'"),
        (["tile", "half:x"], "'x'"),
        (["tile", "5,,6"], "'5,,6'"),
        (["tile", "row:3."], "'row:3.'"),
        (["tile", "row:3.row:4"], "'row:3.row:4'"),
        (["time", "5", "0-2000"], "'2000'"),
        (["table", "time", "--rows", "row:99"], "'row:99'"),
        (["table", "time", "--cols", "x"], "'x'"),
        # near
        (["near"], "TILE"),
        (["near", "5,6"], "'5,6'"),
        (["near", "5", "--by", "distance"], "'distance'"),
        (["near", "5", "--top", "0"], "'0'"),
        (["near", "5", "--top", "-3"], "'-3'"),
        (["near", "5", "--among", "row:30"], "'row:30'"),
        # maps
        (["map", "--values", "/nonexistent/values.csv"], "'/nonexistent/values.csv'"),
        (["map", "--highlight", "1472"], "'1472'"),
        (["map", "--from", "5", "--format", "svg", "--scale", "9:1"], "'9:1'"),
        (["map", "--from", "5", "--format", "json", "--scale", "1-9"], "'1-9'"),
        (["map", "--from", "5", "--format", "svg", "--scale", "0:x"], "'0:x'"),
        (["map", "--from", "5", "--format", "svg", "--scale", "0:nan"], "'0:nan'"),
        (["map", "--from", "5", "--format", "svg", "--scale", "0.9:0.1"], "'0.9:0.1'"),
        (["map", "--scale", "0:9", "--format", "svg"], "--scale"),
        (["map", "--from", "5", "--scale", "0:9"], "--scale"),
        (["map", "--physical"], "--physical"),
        (["map", "--label", "both"], "'both'"),
        (["map", "--from", "5", "--values", "/dev/null"], "--from"),
        (["summary", "--physical"], "'--physical'"),
        (["summary", "--format", "csv"], "'csv'"),
        (["tile", "5", "-o", "/nonexistent/out.txt"], "/nonexistent/out.txt"),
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
                            (["tile"], "Usage: talvo_info tile [OPTIONS] TILES..."),
                            (["time"], "Usage: talvo_info time [OPTIONS] SOURCES DESTINATIONS"),
                            (["table"], "Usage: talvo_info table [OPTIONS] KIND"),
                            (["near"], "Usage: talvo_info near [OPTIONS] TILE"),
                            (["map"], "Usage: talvo_info map [OPTIONS]"),
                            (["memory"], "Usage: talvo_info memory [OPTIONS] ADDRESS WORDS"),
                            (["summary"], "Usage: talvo_info summary [OPTIONS]")]:
            for flag in ("--help", "-h"):
                with self.subTest(args=args, flag=flag):
                    result = info(*args, flag)
                    self.assertRuns(result)
                    text = result.stdout.decode()
                    self.assertIn(usage, text)
                    self.assertTrue(text.endswith("\n") and not text.endswith("\n\n"))
                    self.assertIn("decimal, or hexadecimal after 0x", words(text))
                    if args:
                        self.assertIn("-o,--output FILE", text)
                    long = [line for line in text.splitlines() if len(line) > 100]
                    self.assertEqual(long, [])

    def test_the_meaning_of_the_numbers(self):
        text = words(info("--help").stdout.decode())
        self.assertIn("no named unit; negative values are ordinary", text)
        self.assertIn("Rows of a table are sources, columns destinations", text)
        for command in ("time", "near", "table"):
            self.assertIn("paired time to mux", words(info(command, "--help").stdout.decode()),
                          command)

    # Each quantity's definition, as its JSON descriptions give it.
    DEFINITIONS = {
        "time_to_mux": "the time from the source tile to the mux of the destination tile",
        "paired_time_to_mux": "the larger of the times to mux from the source tile",
        "route_displacement": "6 x (the destination's mirrored column - the source's mux",
        "grid_distance": "the difference of their rows plus the difference of their columns",
    }

    def test_each_quantity_is_defined_once_in_the_tools_help(self):
        text = words(info("--help").stdout.decode())
        for key, definition in self.DEFINITIONS.items():
            self.assertEqual(text.count(definition), 1, key)
        for command in ("tile", "time", "table", "near", "map", "memory", "summary"):
            text = words(info(command, "--help").stdout.decode())
            with self.subTest(command=command):
                for definition in self.DEFINITIONS.values():
                    self.assertNotIn(definition, text)
                if command in ("time", "table", "near", "map"):
                    self.assertIn("The quantities are defined in 'talvo_info --help'", text)

    def test_version(self):
        result = info("--version")
        self.assertRuns(result)
        self.assertRegex(result.stdout.decode(), r"^talvo_info \d+\.\d+\.\d+\n$")


class WriteErrors(InfoTest):
    """A failed write is an error with a message, never a quiet success."""

    COMMANDS = [["tile", "5"], ["map", "--format", "svg"], ["table", "time"],
                ["table", "paired", "--format", "npy"], ["table", "time", "--format", "npz"],
                ["memory", "0", "0xffffffff"]]

    def test_a_full_device(self):
        for args in self.COMMANDS:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                result = subprocess.run([TALVO_INFO, *args], stdout=full,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"error: cannot write to standard output: "
                                                b"No space left on device\n")

    def test_a_closed_pipe_ends_quietly(self):
        for args in self.COMMANDS:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = subprocess.run([TALVO_INFO, *args], stdout=write_end,
                                        stderr=subprocess.PIPE, timeout=60)
                os.close(write_end)
                self.assertEqual((result.returncode, result.stderr), (0, b""))

    def test_a_reader_that_stops_early(self):
        """The example of docs/talvo_info.md under pipefail: head's lines, status 0, no message."""
        for args in (["table", "time"], ["memory", "--format", "json", "0", "0xffffffff"],
                     ["time", "all", "all"]):
            with self.subTest(args=args):
                result = subprocess.run(
                    ["bash", "-o", "pipefail", "-c", f"{shlex.join([TALVO_INFO, *args])} | head -3"],
                    capture_output=True, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(len(result.stdout.decode().splitlines()), 3)

    def test_a_full_device_through_an_output_file_keeps_nothing(self):
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "table.csv"
            path.write_text("before\n")
            # A bad request leaves the old file as it was and no temporary beside it.
            result = info("table", "latency", "-o", str(path))
            self.assertEqual((result.returncode, result.stdout), (2, b""))
            self.assertEqual(path.read_text(), "before\n")
            self.assertEqual(sorted(p.name for p in Path(directory).iterdir()), ["table.csv"])


def words(text):
    """`text` with its line breaks and runs of spaces as single spaces."""
    return " ".join(text.split())


def tiles_json(*args):
    return json.loads(info("tile", "--format", "json", *args).stdout)


def fields(physical):
    """A physical id's fields by the documented bit layout."""
    return {"row": physical >> 6, "group": (physical >> 2) & 15, "half": (physical >> 5) & 1,
            "side": physical & 1, "lane": (physical >> 1) & 1}


class Selections(InfoTest):
    """Each form of a selection names the tiles the bit layout says it should."""

    @classmethod
    def setUpClass(cls):
        cls.physical_of = {t["logical"]: t["physical"] for t in tiles_json("all")}
        cls.logical_of = {p: l for l, p in cls.physical_of.items()}

    def where(self, **wanted):
        """Logical ids whose fields match `wanted` (values or ranges), in id order."""
        return [tile for tile in range(TILES)
                if all(fields(self.physical_of[tile])[name] in
                       (value if isinstance(value, range) else [value])
                       for name, value in wanted.items())]

    def test_forms(self):
        cases = [
            (["5"], [5]),
            (["0-3"], [0, 1, 2, 3]),
            (["5,1,3-4"], [5, 1, 3, 4]),
            (["all"], list(range(TILES))),
            (["3,3,0-4"], [3, 0, 1, 2, 4]),
            (["row:3"], self.where(row=3)),
            (["row:3.half:1"], self.where(row=3, half=1)),
            (["group:2-5.lane:0"], self.where(group=range(2, 6), lane=0)),
            (["column_group:2-5.lane:0"], self.where(group=range(2, 6), lane=0)),
            (["column_group:15,group:0.row:3"], self.where(group=15) +
             self.where(group=0, row=3)),
            (["side:1.row:0-1.group:15"], self.where(side=1, row=range(0, 2), group=15)),
            (["row:22.group:0", "0x5bf"], self.where(row=22, group=0) + [0x5BF]),
            (["0-100.row:2"], [t for t in self.where(row=2) if t <= 100]),
            (["--physical", "0x5a0-0x5a3"], [self.logical_of[p] for p in range(0x5A0, 0x5A4)]),
            (["--physical", "row:1.side:0"],
             [self.logical_of[p] for p in range(TILES) if fields(p)["row"] == 1
              and fields(p)["side"] == 0]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = info("tile", "--format", "json", *args)
                self.assertRuns(result)
                self.assertEqual([t["logical"] for t in json.loads(result.stdout)], expected)

    def test_physical_filters_list_tiles_in_physical_order(self):
        physical = [t["physical"] for t in tiles_json("--physical", "half:1.row:0")]
        self.assertEqual(physical, [p for p in range(64) if fields(p)["half"] == 1])

    def test_text_and_csv_have_one_token_a_cell(self):
        text = info("tile", "row:4").stdout.decode().splitlines()
        widths = {len(line.split()) for line in text}
        self.assertEqual(widths, {10})
        rows = list(csv.DictReader(io.StringIO(info("tile", "--format", "csv", "5").stdout.decode())))
        self.assertEqual(rows, [{"logical": "5", "physical": "130", "physical_hex": "0x082",
                                 "row": "2", "column_group": "0", "half": "0", "side": "0",
                                 "lane": "1", "partner_logical": "4", "partner_physical": "128"}])


class Pairs(InfoTest):
    def test_many_to_many_against_the_library(self):
        expected = reference("paired", "logical")
        displacement = reference("displacement", "logical")
        sources, destinations = [5, 700, 1471], list(range(60, 64)) + [0]
        result = info("time", "--format", "csv", "5,700,1471", "60-63,0")
        self.assertRuns(result)
        rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
        self.assertEqual([(int(r["source_logical"]), int(r["destination_logical"])) for r in rows],
                         [(s, d) for s in sources for d in destinations])
        for row in rows:
            s, d = int(row["source_logical"]), int(row["destination_logical"])
            self.assertEqual(int(row["paired_time_to_mux"]), expected[s][d])
            self.assertEqual(int(row["route_displacement"]), displacement[s][d])
        record = json.loads(info("time", "--format", "json", "5", "row:0").stdout)
        self.assertEqual(set(record["description"]),
                         {"route_displacement", "time_to_mux", "paired_time_to_mux"})
        self.assertEqual(len(record["pairs"]), 64)


class SubTables(InfoTest):
    """A sub-table holds the full table's cells at its rows and columns, in every form."""

    def test_against_the_full_table(self):
        for kind, order in (("time", "logical"), ("displacement", "physical")):
            full = reference(kind, order)
            flags = ["--physical"] if order == "physical" else []
            rows, cols = [7, 3, 1000], list(range(64, 128))
            args = ["table", kind, *flags, "--rows", "7,3,1000", "--cols", "64-127"]
            expected = [[full[r][c] for c in cols] for r in rows]
            with self.subTest(kind=kind, form="csv"):
                table = list(csv.reader(io.StringIO(info(*args).stdout.decode())))
                self.assertEqual(table[0], [f"source_{order}/destination_{order}"] +
                                 [str(c) for c in cols])
                self.assertEqual([int(row[0]) for row in table[1:]], rows)
                self.assertEqual([[int(v) for v in row[1:]] for row in table[1:]], expected)
            with self.subTest(kind=kind, form="json"):
                record = json.loads(info(*args, "--format", "json").stdout)
                self.assertEqual((record["sources"], record["destinations"]), (rows, cols))
                self.assertEqual(record["rows"], expected)
            with self.subTest(kind=kind, form="text"):
                lines = info(*args, "--format", "text").stdout.decode().splitlines()
                table = [line.split() for line in lines]
                self.assertEqual(table[0], [f"source_{order}/destination_{order}"] +
                                 [str(c) for c in cols])
                self.assertEqual([int(row[0]) for row in table[1:]], rows)
                self.assertEqual([[int(v) for v in row[1:]] for row in table[1:]], expected)
                # Right-aligned columns: every line ends at the same column.
                self.assertEqual(len({len(line) for line in lines}), 1)
            with self.subTest(kind=kind, form="npy"):
                if numpy is None:
                    self.fail("numpy is missing: install python3-numpy")
                array = numpy.load(io.BytesIO(info(*args, "--format", "npy").stdout))
                self.assertEqual(array.shape, (3, 64))
                self.assertTrue(numpy.array_equal(array, numpy.array(expected, dtype="<i4")))
            with self.subTest(kind=kind, form="npz"):
                # The ids go with the sub-table, and the kind of id with them.
                if numpy is None:
                    self.fail("numpy is missing: install python3-numpy")
                result = info(*args, "--format", "npz")
                self.assertRuns(result)
                with numpy.load(io.BytesIO(result.stdout), allow_pickle=False) as archive:
                    self.assertEqual(sorted(archive.files), ["cols", "ids", "rows", "table"])
                    self.assertEqual(archive["table"].dtype.str, "<i4")
                    self.assertTrue(numpy.array_equal(archive["table"],
                                                      numpy.array(expected, dtype="<i4")))
                    self.assertEqual(archive["rows"].tolist(), rows)
                    self.assertEqual(archive["cols"].tolist(), cols)
                    self.assertEqual(str(archive["ids"]), order)
                # The same bytes every time: no time stamp of the run inside.
                self.assertEqual(info(*args, "--format", "npz").stdout, result.stdout)

    def test_field_selections(self):
        full = reference("time", "logical")
        record = json.loads(info("table", "time", "--format", "json", "--rows", "row:3.half:1",
                                 "--cols", "side:0.lane:1").stdout)
        self.assertEqual(len(record["sources"]), 32)
        self.assertEqual(len(record["destinations"]), TILES // 4)
        self.assertEqual(record["rows"], [[full[r][c] for c in record["destinations"]]
                                          for r in record["sources"]])


class Near(InfoTest):
    """near agrees with sorting the full table row: by value (displacement by its
    magnitude), ties by id."""

    def test_against_a_sort_of_the_row(self):
        for kind, source, flags in (("time", 5, []), ("paired", 700, []),
                                    ("displacement", 5, []), ("time", 0x5A0, ["--physical"])):
            order = "physical" if flags else "logical"
            row = reference(kind, order)[source]
            key = (lambda t: (abs(row[t]), t)) if kind == "displacement" else (lambda t: (row[t], t))
            expected = sorted((t for t in range(TILES) if t != source), key=key)
            with self.subTest(kind=kind, source=source):
                result = info("near", str(source), "--by", kind, "--top", "all",
                              "--format", "csv", *flags)
                self.assertRuns(result)
                rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
                quantity = {"time": "time_to_mux", "paired": "paired_time_to_mux",
                            "displacement": "route_displacement"}[kind]
                self.assertEqual([int(r[order]) for r in rows], expected)
                self.assertEqual([int(r[quantity]) for r in rows], [row[t] for t in expected])
                self.assertEqual([int(r["rank"]) for r in rows], list(range(1, TILES)))

    def test_top_and_among(self):
        row = reference("time", "logical")[5]
        among = list(range(600, 700))
        record = json.loads(info("near", "5", "--among", "600-699", "--top", "7",
                                 "--format", "json").stdout)
        self.assertEqual([t["logical"] for t in record["tiles"]],
                         sorted(among, key=lambda t: (row[t], t))[:7])
        self.assertIn("lowest first", record["description"])
        text = info("near", "5").stdout.decode().splitlines()
        self.assertEqual(text[0].split(), ["rank", "logical", "physical", "row", "column_group",
                                           "side", "lane", "time_to_mux"])
        self.assertEqual([int(line.split()[1]) for line in text[1:]],
                         sorted((t for t in range(TILES) if t != 5), key=lambda t: (row[t], t))[:10])


class NearByPosition(InfoTest):
    """near --by position agrees with a sort of the grid distance computed from
    the bit layout, and every row carries the tile's fields."""

    @staticmethod
    def distance(a, b):
        fa, fb = fields(a), fields(b)
        return (abs(fa["row"] - fb["row"]) +
                abs(2 * fa["group"] + fa["side"] - (2 * fb["group"] + fb["side"])))

    def test_against_a_sort_of_the_grid_distance(self):
        physical_of = {t["logical"]: t["physical"] for t in tiles_json("all")}
        for source, flags in ((100, []), (0, []), (1471, []), (0x5A0, ["--physical"])):
            order = "physical" if flags else "logical"
            source_physical = source if flags else physical_of[source]
            key = "physical" if flags else "logical"
            ids = {t[key]: t["physical"] for t in tiles_json("all")}
            expected = sorted((t for t in range(TILES) if t != source),
                              key=lambda t: (self.distance(source_physical, ids[t]), t))
            with self.subTest(source=source, order=order):
                result = info("near", str(source), "--by", "position", "--top", "all",
                              "--format", "csv", *flags)
                self.assertRuns(result)
                rows = list(csv.DictReader(io.StringIO(result.stdout.decode())))
                self.assertEqual([int(r[order]) for r in rows], expected)
                for r in rows:
                    f = fields(int(r["physical"]))
                    self.assertEqual((int(r["grid_distance"]), int(r["row"]),
                                      int(r["column_group"]), int(r["side"]), int(r["lane"])),
                                     (self.distance(source_physical, int(r["physical"])),
                                      f["row"], f["group"], f["side"], f["lane"]))
        # The partner is at distance 0, and the neighbours of row and column follow.
        record = json.loads(info("near", "100", "--by", "position", "--top", "3",
                                 "--format", "json").stdout)
        self.assertEqual(record["by"], "position")
        self.assertEqual([(t["logical"], t["grid_distance"]) for t in record["tiles"]],
                         [(101, 0), (82, 1), (83, 1)])
        self.assertEqual({k: record["tiles"][0][k] for k in ("row", "column_group", "side", "lane")},
                         {"row": 4, "column_group": 1, "side": 0, "lane": 1})

    def test_position_is_for_near_alone(self):
        for args in (["table", "position"], ["map", "--from", "5", "--of", "position"]):
            with self.subTest(args=args):
                result = info(*args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertIn("'position'", result.stderr.decode())


class TimeSummary(InfoTest):
    """time --summary against the full tables: min, max, mean and the pairs that
    reach them, in every form."""

    KEYS = {"route_displacement": "displacement", "time_to_mux": "time",
            "paired_time_to_mux": "paired"}

    def expected(self, sources, destinations):
        summary = {}
        for key, kind in self.KEYS.items():
            table = reference(kind, "logical")
            pairs = [(s, d, table[s][d]) for s in sources for d in destinations]
            low = min(v for _, _, v in pairs)
            high = max(v for _, _, v in pairs)
            summary[key] = {
                "min": (low, [(s, d) for s, d, v in pairs if v == low]),
                "max": (high, [(s, d) for s, d, v in pairs if v == high]),
                "mean": sum(v for _, _, v in pairs) / len(pairs),
            }
        return summary

    def test_against_the_full_table(self):
        cases = [("700,5,3-4", "1000-1099,0", [700, 5, 3, 4], list(range(1000, 1100)) + [0]),
                 ("all", "all", list(range(TILES)), list(range(TILES)))]
        for source_text, destination_text, sources, destinations in cases:
            expected = self.expected(sources, destinations)
            args = ["time", source_text, destination_text, "--summary"]
            with self.subTest(args=args, form="json"):
                result = info(*args, "--format", "json")
                self.assertRuns(result)
                record = json.loads(result.stdout)
                self.assertEqual(record["pairs"], len(sources) * len(destinations))
                for key, want in expected.items():
                    got = record[key]
                    for statistic in ("min", "max"):
                        value, pairs = want[statistic]
                        self.assertEqual(got[statistic]["value"], value, (key, statistic))
                        self.assertEqual(got[statistic]["count"], len(pairs))
                        self.assertEqual([(p["source"]["logical"], p["destination"]["logical"])
                                          for p in got[statistic]["pairs"]], pairs)
                    self.assertAlmostEqual(got["mean"], want["mean"], places=12)
            for form in ("csv", "text"):
                with self.subTest(args=args, form=form):
                    result = info(*args, "--format", form)
                    self.assertRuns(result)
                    text = result.stdout.decode()
                    rows = (list(csv.DictReader(io.StringIO(text))) if form == "csv" else
                            [dict(zip(text.splitlines()[0].split(), line.split()))
                             for line in text.splitlines()[1:]])
                    self.assertEqual([(r["quantity"], r["statistic"]) for r in rows],
                                     [(key, statistic) for key in expected
                                      for statistic in ("min", "max", "mean")])
                    for r in rows:
                        want = expected[r["quantity"]][r["statistic"]]
                        if r["statistic"] == "mean":
                            self.assertAlmostEqual(float(r["value"]), want, places=12)
                            self.assertEqual(int(r["pairs"]), len(sources) * len(destinations))
                            self.assertEqual(r["source_logical"], "" if form == "csv" else "-")
                            continue
                        value, pairs = want
                        self.assertEqual((int(r["value"]), int(r["pairs"])), (value, len(pairs)))
                        self.assertEqual((int(r["source_logical"]), int(r["destination_logical"])),
                                         pairs[0])


class Summary(InfoTest):
    def test_text_and_json(self):
        record = json.loads(info("summary", "--format", "json").stdout)
        self.assertEqual((record["tiles"], record["rows"], record["column_groups"],
                          record["sides"], record["lanes"]), (TILES, 23, 16, 2, 2))
        self.assertEqual(record["rows"] * record["column_groups"] * record["sides"] *
                         record["lanes"], record["tiles"])
        self.assertEqual(record["memory"]["interleaved"]["first_byte"], 0x80000)
        self.assertEqual(record["memory"]["non_interleaved"]["elements"] *
                         record["memory"]["non_interleaved"]["element_bytes"], 0x80000)
        self.assertEqual(set(record["description"]),
                         {"route_displacement", "time_to_mux", "paired_time_to_mux"})
        text = info("summary")
        self.assertRuns(text)
        self.assertIn("1472 = 23 rows x 16 column groups x 2 sides x 2 lanes",
                      text.stdout.decode())


class Outputs(InfoTest):
    """-o writes through a temporary that is renamed; npy is kept off terminals."""

    def test_every_command_writes_a_file(self):
        for args in (["tile", "5"], ["time", "5", "6"], ["table", "time", "--rows", "5"],
                     ["table", "paired", "--rows", "5", "--format", "npz"],
                     ["near", "5"], ["map"], ["memory", "0", "4"], ["summary"]):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as directory:
                path = Path(directory) / "out"
                result = info(*args, "-o", str(path))
                self.assertRuns(result)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(path.read_bytes(), info(*args).stdout)
                self.assertEqual([p.name for p in Path(directory).iterdir()], ["out"])

    def on_a_terminal(self, *args):
        """(status, output, error) of talvo_info with a pseudo-terminal as standard output."""
        controller, terminal = pty.openpty()
        process = subprocess.Popen([TALVO_INFO, *args], stdin=subprocess.DEVNULL,
                                   stdout=terminal, stderr=subprocess.PIPE)
        os.close(terminal)
        output = b""
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            output += chunk
        _, error = process.communicate(timeout=60)
        os.close(controller)
        return process.returncode, output, error

    def test_npy_on_a_terminal(self):
        for form in ("npy", "npz"):
            status, output, error = self.on_a_terminal("table", "time", "--format", form)
            self.assertEqual((status, output), (2, b""))
            self.assertIn(f"{form} is binary".encode(), error)
            self.assertIn(b"-o FILE", error)
            self.assertIn(b"redirect", error)
        # Text is fine there, and so is npy through -o.
        status, output, _ = self.on_a_terminal("tile", "5")
        self.assertEqual(status, 0)
        self.assertIn(b"physical_hex", output)
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "t.npy"
            status, output, error = self.on_a_terminal("table", "time", "--rows", "0-1",
                                                       "--format", "npy", "-o", str(path))
            self.assertEqual((status, output, error), (0, b"", b""))
            self.assertEqual(path.read_bytes()[:6], b"\x93NUMPY")


class UserMaps(InfoTest):
    """Maps of the user's values: each tile takes the colour of its value's legend
    entry, read back from the rendered picture; highlights are outlined."""

    def render(self, *args):
        return HeatMap.render(self, *args)

    def check_colours(self, root, pixels, values):
        ranges = HeatMap.legend(self, root)
        for tile, value in values.items():
            entry = next((i for i, (low, high) in enumerate(ranges) if low <= value <= high),
                         0 if value < ranges[0][0] else len(ranges) - 1)
            self.assertEqual(HeatMap.colour_of(root, pixels, f"tile-{tile}"),
                             HeatMap.colour_of(root, pixels, f"legend-{entry}"),
                             f"tile {tile}, value {value}, legend entry {entry}")

    def test_csv_values(self):
        values = {0: 0, 1: 35, 700: 71, 1471: 99, 44: 12}
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "load.csv"
            path.write_text("tile,value\n" + "".join(f"{t},{v}\n" for t, v in values.items()))
            root, pixels = self.render("--values", str(path), "--title", "Load <per> tile")
            self.check_colours(root, pixels, values)
            self.assertEqual(root.find(f".//{SVG}text").text, "Load <per> tile")
            # A tile without a value stays white.
            self.assertEqual(HeatMap.colour_of(root, pixels, "tile-5"), (255, 255, 255))

    def test_npy_values_by_physical_id_on_a_fixed_scale(self):
        if numpy is None:
            self.fail("numpy is missing: install python3-numpy")
        loads = numpy.arange(TILES, dtype="<i8") % 50
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "load.npy"
            numpy.save(path, loads)
            root, pixels = self.render("--values", str(path), "--physical", "--scale", "0:99")
        ranges = HeatMap.legend(self, root)
        self.assertEqual((ranges[0][0], ranges[-1][1]), (0, 99))
        logical_of = {t["physical"]: t["logical"] for t in tiles_json("all")}
        self.check_colours(root, pixels, {logical_of[p]: int(loads[p]) for p in (0, 7, 49, 1471)})

    def test_highlight_and_labels(self):
        svg = info("map", "--format", "svg", "--highlight", "row:3.group:2-5",
                   "--label", "physical")
        self.assertRuns(svg)
        root = ElementTree.fromstring(svg.stdout)
        outlined = {int(r.get("id").split("-")[1]) for r in root.iter(f"{SVG}rect")
                    if (r.get("id") or "").startswith("highlight-")}
        self.assertEqual(outlined, {t["logical"] for t in tiles_json("row:3.group:2-5")})
        labels = {int(t.text) for t in root.iter(f"{SVG}text")
                  if t.text.isdigit() and t.get("font-size") == "10"}
        self.assertEqual(labels, set(range(TILES)))
        record = json.loads(info("map", "--format", "json", "--label", "physical",
                                 "--highlight", "5").stdout)
        self.assertEqual((record["ids"], record["grid"][2][0][0][1], record["highlight"]),
                         ("physical", 130, [130]))

    def fractional_legend(self, root):
        """[(low, high)] of each legend entry, read from its label."""
        ranges = []
        for i in range(100):
            label = root.find(f".//{SVG}text[@id='legend-label-{i}']")
            if label is None:
                break
            numbers = [float(part) for part in label.text.split(" to ")]
            ranges.append((numbers[0], numbers[-1]))
        return ranges

    def check_fractional(self, root, pixels, values, low, high):
        """Each tile takes the colour of the bin that holds its value, from a bin's
        first number up to the next one's; the bins cover low..high, are of one
        width, and neither end bin holds less than half its width of the range."""
        ranges = self.fractional_legend(root)
        self.assertTrue(2 <= len(ranges) <= 10, ranges)
        self.assertLessEqual(ranges[0][0], low)
        self.assertGreaterEqual(ranges[-1][1], high)
        width = ranges[0][1] - ranges[0][0]
        for (a_low, a_high), (b_low, _) in zip(ranges, ranges[1:]):
            self.assertEqual(a_high, b_low)
            self.assertAlmostEqual(a_high - a_low, width, places=9)
        self.assertGreaterEqual((ranges[0][1] - low) / width, 0.5)
        self.assertGreaterEqual((high - ranges[-1][0]) / width, 0.5)
        for tile, value in values.items():
            entry = next(i for i, (a, b) in enumerate(ranges)
                         if a <= value < b or (i == len(ranges) - 1 and value == b))
            self.assertEqual(HeatMap.colour_of(root, pixels, f"tile-{tile}"),
                             HeatMap.colour_of(root, pixels, f"legend-{entry}"),
                             f"tile {tile}, value {value}, legend entry {entry}")

    def test_fractional_csv_values(self):
        # Utilisation-like values, some right on bin edges.
        values = {t: round(0.012 + (t * 37 % 457) / 1000, 3) for t in range(0, TILES, 7)}
        values.update({0: 0.012, 7: 0.468, 14: 0.1, 21: 0.2, 28: 0.3})
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / "utilisation.csv"
            path.write_text("tile,utilisation\n" + "".join(f"{t},{v}\n" for t, v in values.items()))
            root, pixels = self.render("--values", str(path))
            self.check_fractional(root, pixels, values, 0.012, 0.468)
            record = json.loads(info("map", "--format", "json", "--values", str(path)).stdout)
        shown = {tile: value
                 for grid_row, value_row in zip(record["grid"], record["values"])
                 for grid_group, value_group in zip(grid_row, value_row)
                 for grid_side, value_side in zip(grid_group, value_group)
                 for tile, value in zip(grid_side, value_side) if value is not None}
        self.assertEqual(shown, values)
        self.assertEqual(record["scale"][0]["min"], 0)

    def test_fractional_npy_values_by_physical_id(self):
        if numpy is None:
            self.fail("numpy is missing: install python3-numpy")
        logical_of = {t["physical"]: t["logical"] for t in tiles_json("all")}
        for dtype in ("<f4", "<f8"):
            loads = (numpy.arange(TILES) % 97 / 97 * 0.9 + 0.05).astype(dtype)
            with self.subTest(dtype=dtype), tempfile.TemporaryDirectory() as directory:
                path = Path(directory) / "congestion.npy"
                numpy.save(path, loads)
                root, pixels = self.render("--values", str(path), "--physical")
                picked = {logical_of[p]: float(loads[p]) for p in (0, 1, 48, 96, 700, 1471)}
                self.check_fractional(root, pixels, picked, float(loads.min()),
                                      float(loads.max()))
                # A fixed scale of fractions: ten bins of 0.1 from 0 to 1.
                root, pixels = self.render("--values", str(path), "--physical", "--scale", "0:1")
                ranges = self.fractional_legend(root)
                self.assertEqual(len(ranges), 10)
                self.assertEqual((ranges[0][0], ranges[-1][1]), (0, 1))
                self.check_fractional(root, pixels, picked, 0, 1)

    def test_bad_values_files(self):
        cases = [("tile,value\n5,1\n5,2\n", "line 3"), ("5,1.5x\n", "'1.5x'"),
                 ("5,nan\n", "'nan'"), ("5,inf\n", "'inf'"), ("5,0x1.8p1\n", "'0x1.8p1'"),
                 ("1472,3\n", "'1472'"), ("5;3\n", "'5;3'"), ("5,1,2\n", "'5,1,2'")]
        with tempfile.TemporaryDirectory() as directory:
            for text, named in cases:
                with self.subTest(text=text):
                    path = Path(directory) / "values.csv"
                    path.write_text(text)
                    result = info("map", "--values", str(path))
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertIn(named, result.stderr.decode().splitlines()[0])
            if numpy is not None:
                for array, named in ((numpy.zeros(10, dtype="<i4"), "shape"),
                                     (numpy.full(TILES, numpy.nan), "tile 0")):
                    path = Path(directory) / "values.npy"
                    numpy.save(path, array)
                    result = info("map", "--values", str(path))
                    self.assertEqual((result.returncode, result.stdout), (2, b""))
                    self.assertIn(named, result.stderr.decode())


if __name__ == "__main__":
    unittest.main()
