"""Prints deb-src lines for the archive that serves a release, read from apt's
own sources files (deb822 stanzas and one-line entries); exits 1 when none
serves it. Used by scripts/fetch-real-suites.

Usage: deb_src_entries.py CODENAME FILE...
"""

import re
import sys
from pathlib import Path

ONE_LINE = re.compile(r"^\s*deb\s+(?:\[(?P<options>[^\]]*)\]\s*)?(?P<uri>\S+)\s+(?P<suite>\S+)"
                      r"(?P<components>.*)$")


def deb822_stanzas(text):
    stanza, key = {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield stanza
            stanza, key = {}, None
        elif line[0].isspace() and key:
            stanza[key] += " " + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip().lower()
            stanza[key] = value.strip()


def entries(path):
    """(uris, suites, components, signed_by) of each binary-package source."""
    text = path.read_text(errors="replace")
    if path.suffix == ".sources":
        for stanza in deb822_stanzas(text):
            if "deb" not in stanza.get("types", "").split():
                continue
            if stanza.get("enabled", "yes").lower() == "no":
                continue
            yield (stanza.get("uris", "").split(), stanza.get("suites", "").split(),
                   stanza.get("components", "").split(), stanza.get("signed-by", ""))
        return
    for line in text.splitlines():
        match = ONE_LINE.match(line.split("#", 1)[0])
        if not match:
            continue
        options = dict(o.split("=", 1) for o in (match["options"] or "").split() if "=" in o)
        yield ([match["uri"]], [match["suite"]], match["components"].split(),
               options.get("signed-by", ""))


def main(codename, files):
    lines = []
    for name in files:
        path = Path(name)
        if not path.is_file():
            continue
        for uris, suites, components, signed_by in entries(path):
            if codename not in suites:
                continue
            # A key written inline in the stanza has no file to point at; apt
            # then falls back to its trusted keyrings.
            signed = f"[signed-by={signed_by}] " if signed_by.startswith("/") else ""
            for uri in uris:
                line = f"deb-src {signed}{uri} {codename} {' '.join(components)}"
                if line not in lines:
                    lines.append(line)
    if not lines:
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
