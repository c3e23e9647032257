"""The README's quick starts run as written and print what they quote.

Every ```bash block of README.md that is followed by a ```text block (the
lines the README says it prints) is run with bash -e -o pipefail in a
scratch directory of its own, with the build's programs first on PATH and
EX naming the checkout's examples, as the README's set-up lines arrange.
Each quoted line must appear in the block's output (standard output and
standard error together), in the quoted order.  Every block under a
"Quick start: ..." heading must quote its output, so none runs unchecked.

Standard library only; run by CTest (docs_quickstart_test) from tools/tests,
with SLABFIT_BIN naming the build's slabfit (the other tools beside it)."""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
_FENCE = re.compile(r"^(`{3,})\s*([\w+-]*)\s*$")


def blocks(text):
    """(heading, info, code) of every fenced block, in order; heading is the
    text of the nearest heading above it."""
    out, heading, fence, info, body = [], "", None, "", []
    for line in text.split("\n"):
        if fence:
            if line.strip() == fence:
                out.append((heading, info, "\n".join(body) + "\n"))
                fence = None
            else:
                body.append(line)
            continue
        m = _FENCE.match(line)
        if m:
            fence, info, body = m.group(1), m.group(2), []
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return out


def runs(text):
    """(heading, commands, quoted lines) of each bash block with a quote;
    and the headings of quick-start bash blocks without one."""
    found, unchecked = [], []
    bl = blocks(text)
    for i, (heading, info, code) in enumerate(bl):
        if info != "bash":
            continue
        following = bl[i + 1] if i + 1 < len(bl) else None
        if following and following[1] == "text" and following[0] == heading:
            quoted = [x.rstrip() for x in following[2].split("\n") if x.strip()]
            found.append((heading, code, quoted))
        elif heading.startswith("Quick start"):
            unchecked.append(heading)
    return found, unchecked


def missing_in_order(quoted, output):
    """The first quoted line that is not in output's lines after the
    previous one's, or None."""
    lines = [x.rstrip() for x in output.split("\n")]
    at = 0
    for q in quoted:
        try:
            at = lines.index(q, at) + 1
        except ValueError:
            return q
    return None


class Helpers(unittest.TestCase):
    def test_block_pairing_and_order(self):
        text = ("## Quick start: a\n\n```bash\necho 1\n```\n\n```text\n1\n```\n\n"
                "## Quick start: b\n\n```bash\necho 2\n```\n\n## Other\n\n```bash\nfalse\n```\n")
        found, unchecked = runs(text)
        self.assertEqual(found, [("Quick start: a", "echo 1\n", ["1"])])
        self.assertEqual(unchecked, ["Quick start: b"])
        # The checker can fail: a missing line, and lines out of order.
        self.assertIsNone(missing_in_order(["a", "c"], "a\nb\nc\n"))
        self.assertEqual(missing_in_order(["c", "a"], "a\nb\nc\n"), "a")
        self.assertEqual(missing_in_order(["d"], "a\n"), "d")


class ReadmeQuickStarts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            cls.found, cls.unchecked = runs(f.read())
        slabfit = os.environ.get("SLABFIT_BIN")
        if not slabfit:
            raise unittest.SkipTest("SLABFIT_BIN is not set (run through ctest)")
        cls.bindir = os.path.dirname(os.path.abspath(slabfit))

    def test_every_quick_start_quotes_its_output(self):
        self.assertEqual(self.unchecked, [])
        self.assertTrue(any(h.startswith("Quick start") for h, _, _ in self.found))

    def test_blocks_print_what_they_quote(self):
        env = dict(os.environ, PATH=self.bindir + os.pathsep + os.environ.get("PATH", ""),
                   EX=os.path.join(ROOT, "examples"), LC_ALL="C")
        for heading, code, quoted in self.found:
            with self.subTest(heading=heading), tempfile.TemporaryDirectory() as scratch:
                p = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=scratch, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                out = p.stdout.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 0, "%s failed:\n%s" % (heading, out))
                self.assertIsNone(missing_in_order(quoted, out),
                                  "%s: a quoted line is not printed (in order); it printed:\n%s" % (heading, out))


if __name__ == "__main__":
    unittest.main()
