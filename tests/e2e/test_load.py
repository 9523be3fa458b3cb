"""Load: two hundred checks at once with their output captured, run after run,
in every report format. Each check prints one line naming itself; that line
must come back in that check's block, whole, once, and nowhere else."""

import unittest
import xml.etree.ElementTree as ElementTree

from harness import (FORMATS, BinaryTest, fixture_in, json_events, normalise, registry_size,
                     summary)

MANY = 200
# Three thousand checks in all, four hundred of them per format at the least.
ROUNDS = 15


def names():
    return ["fixture::many::%03d" % i for i in range(MANY)]


def printed(name):
    return "many %s\n" % name.rsplit("::", 1)[1]


class ManyAtOnce(BinaryTest):
    def run_many(self, fmt):
        result = fixture_in(fmt, "many", "--test-threads=%d" % MANY, "--show-output")
        # A sanitizer report goes to standard error and changes the status.
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        return result.stdout

    def blocks_of(self, text, filtered):
        """The successes section of a pretty or terse report, as {name: output}."""
        text = normalise(text).decode()
        tail = "\nsuccesses:\n" + "".join("    %s\n" % n for n in names()) + summary(
            MANY, 0, filtered=filtered).decode()
        self.assertTrue(text.endswith(tail), text[-2000:])
        section = text[text.index("\nsuccesses:\n\n") + len("\nsuccesses:\n\n"):-len(tail)]
        blocks = {}
        for block in section.split("---- ")[1:]:
            title, _, output = block.partition(" stdout ----\n")
            self.assertTrue(output.endswith("\n\n"), block)
            self.assertNotIn(title, blocks)
            blocks[title] = output[:-1]
        return blocks

    def outputs(self, fmt, stdout, filtered):
        if fmt in ("pretty", "terse"):
            return self.blocks_of(stdout, filtered)
        if fmt == "json":
            events = json_events(stdout)
            results = [e for e in events if e["type"] == "test" and e["event"] != "started"]
            self.assertEqual(len(results), MANY)
            self.assertTrue(all(e["event"] == "ok" for e in results), results)
            self.assertEqual(events[-1]["passed"], MANY)
            return {e["name"]: e["stdout"] for e in results}
        suite = ElementTree.fromstring(stdout).find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures")), (str(MANY), "0"))
        cases = suite.findall("testcase")
        self.assertEqual(len(cases), MANY)
        return {c.get("classname") + "::" + c.get("name"): c.find("system-out").text
                for c in cases}

    def test_every_output_lands_in_its_own_block(self):
        filtered = registry_size() - MANY
        expected = {name: printed(name) for name in names()}
        runs = 0
        for round_ in range(ROUNDS):
            fmt = FORMATS[round_ % len(FORMATS)]
            with self.subTest(round=round_, format=fmt):
                stdout = self.run_many(fmt)
                self.assertEqual(self.outputs(fmt, stdout, filtered), expected)
                runs += MANY
        self.assertEqual(runs, ROUNDS * MANY)


if __name__ == "__main__":
    unittest.main()
