"""No dead references in the project's documents.

Every relative link in a tracked Markdown file must name a tracked file or
directory (relative to the Markdown file's own directory, as GitHub resolves
it), and an anchor into a Markdown file must be one of that file's headings.
The examples' comment lines (parameter and permittivity files, scripts,
SOURCE.txt notes) name files too ("see SOURCE.txt", "../../README.md#..."):
those must exist, relative to the example's directory or to the top of the
repository.  Code blocks and inline code are commands and sample output, not
references, and are not checked, with one exception: a Markdown document
named in inline code (`docs/guide.md`) is a reference to read, so it must
exist.  The documents' commands must also not `cd` into examples/: a
walkthrough run there leaves its results in the source tree.

Standard library only; run by CTest (docs_links_test) from tools/tests."""

import os
import re
import subprocess
import tempfile
import unittest
from urllib.parse import unquote

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def tracked_files(root):
    """Repository-relative paths of the tracked files ('/'-separated).  A
    link to a file that exists only in one checkout (a build output, a
    scratch file) is dead for everyone else, so existence is not enough.
    Outside a git checkout (an unpacked archive) every file counts, except
    hidden directories and build trees."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
        files = [p for p in out.decode("utf-8").split("\0") if p]
        # A file deleted in the working tree but not yet in the index is gone.
        return {p for p in files if os.path.lexists(os.path.join(root, p))}
    except (OSError, subprocess.CalledProcessError):
        found = set()
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if not x.startswith(".") and not x.startswith("build")]
            found.update(os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/") for n in names)
        return found


def github_slug(heading):
    """The anchor GitHub gives a heading: its text (links reduced to their
    text) in lower case, every character that is not a letter, digit,
    underscore, hyphen or space dropped, spaces turned into hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    return re.sub(r"[^\w\- ]", "", text.strip().lower()).replace(" ", "-")


_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")


def prose_lines(text):
    """The Markdown text's lines with code blocks (fenced, and indented by
    four spaces after a blank line) blanked out, line numbers kept."""
    out, fence, prev_blank, in_indented = [], None, True, False
    for line in text.split("\n"):
        m = _FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line.strip(" `~"):
                fence = None
            out.append("")
            prev_blank = True  # a fence ends a paragraph
            continue
        if m:
            fence = m.group(1)
            out.append("")
            continue
        if line.strip() and line.startswith(("    ", "\t")) and (prev_blank or in_indented):
            in_indented = True
            out.append("")
            continue
        in_indented = in_indented and not line.strip()
        prev_blank = not line.strip()
        out.append(line)
    return out


_INLINE_CODE = re.compile(r"(`+)(.+?)\1")


def heading_anchors(text):
    """The anchors of a Markdown text's headings (ATX '#' and setext
    underlines); a repeated heading gets -1, -2, ... as on GitHub."""
    lines = prose_lines(text)
    seen, anchors = {}, set()
    for i, line in enumerate(lines):
        m = re.match(r"^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$", line)
        if m:
            heading = m.group(1) or ""
        elif (i + 1 < len(lines) and line.strip() and not line.startswith("    ")
              and re.match(r"^ {0,3}(=+|-+)[ \t]*$", lines[i + 1]) and not re.match(r"^ {0,3}[-*+] ", line)):
            heading = line
        else:
            continue
        slug = github_slug(heading)
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        anchors.add(slug if n == 0 else "%s-%d" % (slug, n))
    return anchors


_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^\s)]+)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
_REF_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
_HTML = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*[\"']([^\"']+)[\"']", re.I)
_MD_IN_CODE = re.compile(r"^[\w./-]+\.md(#[\w-]*)?$", re.I)


def markdown_references(text):
    """(line number, target) of every link, image, reference definition and
    HTML href/src outside code, and of every Markdown file named in inline
    code."""
    refs = []
    for no, line in enumerate(prose_lines(text), 1):
        for m in _INLINE_CODE.finditer(line):
            if _MD_IN_CODE.match(m.group(2).strip()):
                refs.append((no, m.group(2).strip()))
        prose = _INLINE_CODE.sub(lambda m: " " * len(m.group(0)), line)
        for rx in (_LINK, _REF_DEF, _HTML):
            refs.extend((no, m.group(1).strip("<>")) for m in rx.finditer(prose))
    return refs


# Files the examples' comments name: a path ending in one of the project's
# own kinds of file, optionally with an anchor.  Globs ("dataset/*.S2P") are
# descriptions, not names.
_FILE_REF = re.compile(
    r"(?<![\w/.*-])((?:[\w.-]+/)*[\w-][\w.-]*\.(?:md|txt|parm|eps|s\dp|py|sh|png|svg|pdf|cpp|h|cmake))"
    r"(#[\w-]+)?(?![\w*/-])", re.I)


def comment_lines(path, text):
    """(line number, text) of the lines of an example file that are prose:
    the comment lines of parameter and permittivity files ('#', '%'),
    scripts ('#', and a Python module's docstring) and Touchstone files
    ('!'), and all of a SOURCE.txt note except what it says about the
    repository the data came from (the origin header and lines that say
    "that repository"), whose file names are not this repository's."""
    name = os.path.basename(path).lower()
    lines = list(enumerate(text.split("\n"), 1))
    if name == "source.txt":
        return [(no, s) for no, s in lines
                if not re.match(r"(Origin|Original|License)\b", s) and "that repository" not in s]
    ext = os.path.splitext(name)[1]
    marks = {".parm": "#%", ".eps": "#%", ".sh": "#", ".py": "#"}.get(ext)
    if re.match(r"\.s\d+p$", ext):
        marks = "!"
    if not marks:
        return []
    out = [(no, s) for no, s in lines if s.lstrip()[:1] in tuple(marks)]
    if ext == ".py":
        m = re.match(r'\s*(?:"""|\'\'\')(.*?)(?:"""|\'\'\')', text, re.S)
        if m:
            first = text[:m.start(1)].count("\n") + 1
            out += [(first + i, s) for i, s in enumerate(m.group(1).split("\n"))]
    return out


_CD = re.compile(r"(?:^|[;&|(]\s*|\s)cd\s+([^\s;&|)]+)")


def source_tree_cds(text):
    """(line number, directory) of every command in a Markdown text's code
    (blocks and inline) that changes into examples/ (named from the top of
    the repository, where the documents' commands start).  A walkthrough run
    there writes its results into the source tree, where an install or the
    package would pick them up: the commands work in a scratch directory of
    the build and name the example files from there."""
    code_only = [("" if p else line) for line, p in zip(text.split("\n"), prose_lines(text))]
    found = []
    for no, (line, prose) in enumerate(zip(code_only, prose_lines(text)), 1):
        pieces = [line] + [m.group(2) for m in _INLINE_CODE.finditer(prose)]
        for piece in pieces:
            for m in _CD.finditer(piece):
                target = os.path.normpath(m.group(1).strip("\"'")).replace(os.sep, "/")
                if target == "examples" or target.startswith("examples/"):
                    found.append((no, m.group(1)))
    return found


class Checker:
    """Resolves references against the tracked files of one tree."""

    def __init__(self, root, files=None):
        self.root = root
        self.files = tracked_files(root) if files is None else set(files)
        self.dirs = {"."}
        for f in self.files:
            parts = f.split("/")[:-1]
            self.dirs.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
        self._anchors = {}

    def anchors(self, rel):
        if rel not in self._anchors:
            with open(os.path.join(self.root, rel), encoding="utf-8") as fh:
                self._anchors[rel] = heading_anchors(fh.read())
        return self._anchors[rel]

    def resolve(self, base, path):
        """The repository-relative path of `path` named from directory
        `base` ('/'-rooted paths are from the top), or None outside it."""
        joined = path.lstrip("/") if path.startswith("/") else os.path.join(base, path)
        rel = os.path.normpath(joined).replace(os.sep, "/")
        return None if rel == ".." or rel.startswith("../") else rel

    def problem(self, source, target, bases):
        """What is wrong with `target` named in file `source` (tried from
        each directory in `bases` in turn), or None."""
        path, _, anchor = unquote(target).partition("#")
        if not path:
            rel = source  # "#anchor": a heading of the file itself
        else:
            rels = [self.resolve(b, path) for b in bases]
            rel = next((r for r in rels if r in self.files or r in self.dirs), None)
            if rel is None:
                if all(r is None for r in rels):
                    return "'%s' points outside the repository" % target
                return "'%s' names no tracked file or directory" % target
        if anchor and rel.lower().endswith(".md") and rel in self.files and anchor not in self.anchors(rel):
            return "'%s': no heading of %s has the anchor '#%s'" % (target, rel, anchor)
        return None

    def markdown_problems(self, rel):
        with open(os.path.join(self.root, rel), encoding="utf-8") as fh:
            text = fh.read()
        base = os.path.dirname(rel)
        out = []
        # A document named in inline code is a path as a command would give
        # it: from the file's own directory or from the top of the checkout
        # (docs/python.md naming `examples/maps/README.md`).
        in_code = {(no, m.group(2).strip()) for no, line in enumerate(prose_lines(text), 1)
                   for m in _INLINE_CODE.finditer(line)}
        for no, target in markdown_references(text):
            if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", target):  # http:, https:, mailto:, ...
                continue
            p = self.problem(rel, target, [base, "."] if (no, target) in in_code else [base])
            if p:
                out.append("%s:%d: %s" % (rel, no, p))
        return out

    def comment_problems(self, rel):
        with open(os.path.join(self.root, rel), "rb") as fh:
            text = fh.read().decode("latin-1")
        base = os.path.dirname(rel)
        out = []
        for no, line in comment_lines(rel, text):
            for m in _FILE_REF.finditer(line):
                p = self.problem(rel, m.group(0), [base, "."])
                if p:
                    out.append("%s:%d: %s" % (rel, no, p))
        return out

    def all_problems(self):
        out = []
        for rel in sorted(self.files):
            if rel.lower().endswith(".md"):
                out += self.markdown_problems(rel)
            elif rel.startswith("examples/"):
                out += self.comment_problems(rel)
        return out


class Repository(unittest.TestCase):
    def test_no_dead_references(self):
        checker = Checker(ROOT)
        self.assertTrue(any(f.lower().endswith(".md") for f in checker.files), "no Markdown file found")
        problems = checker.all_problems()
        self.assertEqual(problems, [], "dead references:\n  " + "\n  ".join(problems))

    def test_walkthroughs_run_outside_the_source_tree(self):
        checker = Checker(ROOT)
        found = []
        for rel in sorted(f for f in checker.files if f.lower().endswith(".md")):
            with open(os.path.join(ROOT, rel), encoding="utf-8") as fh:
                found += ["%s:%d: cd %s" % (rel, no, d) for no, d in source_tree_cds(fh.read())]
        self.assertEqual(found, [], "commands that run in the source tree:\n  " + "\n  ".join(found))

class CheckerFindsFaults(unittest.TestCase):
    """The checker on a small tree: each case is a document and what the
    checker must say about it (None: nothing)."""

    TREE = {
        "README.md": "# Top\n\n## From a file to a plot\n\n## Notes: ε′ & tan δ\n\n## Notes: ε′ & tan δ\n\ntext\n",
        "docs/guide.md": "Guide\n=====\n\nSub part\n--------\n",
        "docs/fig.png": "",
        "examples/a/data.txt": "",
    }

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        for rel, text in self.TREE.items():
            os.makedirs(os.path.dirname(os.path.join(self.tmp.name, rel)), exist_ok=True)
            with open(os.path.join(self.tmp.name, rel), "w", encoding="utf-8") as fh:
                fh.write(text)

    def tearDown(self):
        self.tmp.cleanup()

    def check(self, rel, text):
        with open(os.path.join(self.tmp.name, rel), "w", encoding="utf-8") as fh:
            fh.write(text)
        checker = Checker(self.tmp.name, list(self.TREE) + [rel])
        return checker.markdown_problems(rel) if rel.endswith(".md") else checker.comment_problems(rel)

    def test_markdown_links(self):
        cases = [
            ("[a](docs/guide.md) ![f](docs/fig.png) [d](docs/) [e](examples/a)", None),
            ("[a](README.md#from-a-file-to-a-plot) [b](README.md#notes-ε--tan-δ) [c](README.md#notes-ε--tan-δ-1)", None),
            ("[self](#page)", None),
            ("[a](docs/guide.md#guide) [b](docs/guide.md#sub-part) [c](/docs/guide.md)", None),
            ("[a](docs/gide.md)", "'docs/gide.md' names no tracked file"),
            ("[a](docs/walkthrough.md)", "'docs/walkthrough.md' names no tracked file"),
            ("[a](README.md#from-a-file-to-a-plo)", "no heading of README.md has the anchor '#from-a-file-to-a-plo'"),
            ("[a](README.md#notes-ε--tan-δ-2)", "anchor '#notes-ε--tan-δ-2'"),
            ("[a](#top)", "no heading of page.md has the anchor '#top'"),
            ("[a](../../x.md)", "points outside the repository"),
            ("[a]: docs/missing.png", "'docs/missing.png' names no tracked file"),
            ('<img src="docs/nofig.png" width="300">', "'docs/nofig.png' names no tracked file"),
            ("see `docs/gone.md#part`", "'docs/gone.md#part' names no tracked file"),
            ("[a](https://example.org/x.md) [m](mailto:a@b.c) `[a](nothere.md)` `build/slabfit`", None),
            ("```\n[a](nothere.md)\n```\n\n    [b](nothere.md)\n\n~~~~\n```\n[c](nothere.md)\n~~~~\n", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                problems = self.check("page.md", "# Page\n\n" + text + "\n")
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])
                    self.assertTrue(problems[0].startswith("page.md:3:"), problems[0])

    def test_links_resolve_from_the_documents_directory(self):
        self.assertEqual(self.check("examples/a/README.md", "[t](../../README.md#top) [d](data.txt)"), [])
        # Not from the top of the repository.
        self.assertEqual(len(self.check("examples/a/README.md", "[g](docs/guide.md)")), 1)

    def test_example_comment_lines(self):
        cases = [
            ("examples/a/run.parm", "% see data.txt and ../../README.md#top, docs/guide.md\nd 0.1\n", None),
            ("examples/a/run.parm", "% see docs/walkthrough.md\n", "'docs/walkthrough.md' names no tracked"),
            ("examples/a/run.parm", "% see ../../README.md#bottom\n", "anchor '#bottom'"),
            # Data lines are not prose, whatever they hold.
            ("examples/a/run.parm", "d 0.1 gone.txt\n", None),
            ("examples/a/make.sh", "#!/bin/sh\n# writes out.txt from data.txt\n", "'out.txt' names no tracked"),
            ("examples/a/make.py", '"""Reads data.txt and lost.eps."""\nx = "code.txt"\n', "'lost.eps'"),
            ("examples/a/SOURCE.txt",
             "Original file : pkg/data/raw.txt\nLicense : MIT (LICENSE.txt of that repository)\n"
             "Derived: data.txt, and dataset/*.S2P in that set\n", None),
            ("examples/a/SOURCE.txt", "Derived files:\n  data.txt\n  data_freq.txt\n", "'data_freq.txt'"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel, text=text):
                problems = self.check(rel, text)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_source_tree_cds_are_found(self):
        text = ("Run it:\n\n    cd examples/thz\n    ../../build/slabfit sweep.parm h.txt\n\n"
                "or `cd examples/synthetic && make`, not `cd build/x`.\n\n```\nmkdir -p build/w && cd build/w\n"
                "(cd ./examples/rexolite; ls)\n```\n\nprose: cd examples/x is no command\n")
        self.assertEqual(source_tree_cds(text), [(3, "examples/thz"), (6, "examples/synthetic"),
                                                 (10, "./examples/rexolite")])

    def test_slugs(self):
        cases = [
            ("From a Touchstone file to a permittivity plot", "from-a-touchstone-file-to-a-permittivity-plot"),
            ("3. A real export: FR-4 in WR-90 waveguide (conversion, and an honest caveat)",
             "3-a-real-export-fr-4-in-wr-90-waveguide-conversion-and-an-honest-caveat"),
            ("Output: eps_r.out", "output-eps_rout"),
            ("The `slabfit` [tool](x.md)", "the-slabfit-tool"),
        ]
        for heading, slug in cases:
            with self.subTest(heading=heading):
                self.assertEqual(github_slug(heading), slug)


if __name__ == "__main__":
    unittest.main()
