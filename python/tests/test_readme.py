"""The README's Python quick start runs as written in a fresh interpreter
and prints the line the README quotes; its figure is written."""

import os
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "tests"))
from test_quickstart import blocks, missing_in_order  # noqa: E402  (the README's own block reader)


def test_python_quick_start_prints_what_it_quotes():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        bl = [b for b in blocks(f.read()) if b[0] == "Python quick start"]
    assert [info for _, info, _ in bl] == ["python", "text"], bl
    code, quoted = bl[0][2], [x.rstrip() for x in bl[1][2].split("\n") if x.strip()]
    with tempfile.TemporaryDirectory() as scratch:
        # The quick start runs from the checkout; its examples are all it reads.
        os.symlink(os.path.join(ROOT, "examples"), os.path.join(scratch, "examples"))
        p = subprocess.run([sys.executable, "-c", code], cwd=scratch, capture_output=True, text=True,
                           env=dict(os.environ, MPLBACKEND="Agg"), timeout=300)
        assert p.returncode == 0, p.stderr
        assert missing_in_order(quoted, p.stdout) is None, p.stdout
        assert os.path.getsize(os.path.join(scratch, "rexolite.png")) > 10000
