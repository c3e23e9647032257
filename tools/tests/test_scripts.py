"""The test command cannot pass with no test run.

An older ctest (before 3.20) ignores --test-dir, finds no test from the
repository root, prints "No tests were found!!!" and exits 0, so a script
that relies on it would report success with nothing tested.  Every ctest
call in the project's scripts therefore runs from inside its build tree and
carries --no-tests=error (ctest 3.17 and later), which the CMake minimum
the project states covers.

Standard library only; run by CTest (scripts_test) from tools/tests."""

import glob
import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def ctest_calls(text):
    """The command lines of a shell script that run ctest (comments left out)."""
    calls = []
    for line in text.splitlines():
        code = line.split("#", 1)[0]
        if re.search(r"(^|[\s;(&|])ctest(\s|$)", code):
            calls.append(code.strip())
    return calls


class CtestCalls(unittest.TestCase):
    def scripts(self):
        paths = glob.glob(os.path.join(ROOT, "scripts", "*.sh")) + [os.path.join(ROOT, ".ci", "run")]
        paths += glob.glob(os.path.join(ROOT, "bench", "*.sh"))
        return [p for p in paths if os.path.isfile(p)]

    def test_every_ctest_call_fails_when_it_finds_no_test(self):
        found = 0
        for path in self.scripts():
            with open(path, encoding="utf-8") as f:
                for call in ctest_calls(f.read()):
                    found += 1
                    where = "%s: %s" % (os.path.relpath(path, ROOT), call)
                    self.assertIn("--no-tests=error", call, where)
                    self.assertNotIn("--test-dir", call, where + " (needs CMake 3.20)")
        self.assertGreater(found, 0, "no ctest call found: the scan itself is broken")

    def test_the_scan_sees_a_bare_call(self):
        calls = ctest_calls("set -e\n# ctest in a comment\n(cd b && ctest -j 4)\nctest --test-dir b\n")
        self.assertEqual(calls, ["(cd b && ctest -j 4)", "ctest --test-dir b"])

    def test_the_stated_cmake_minimum_has_no_tests_error(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"cmake_minimum_required\(VERSION (\d+)\.(\d+)", f.read())
        self.assertIsNotNone(m)
        self.assertGreaterEqual((int(m.group(1)), int(m.group(2))), (3, 17))


if __name__ == "__main__":
    unittest.main()
