"""Install test: a copy of the source tree is configured, built and installed
into a temporary prefix; the copy and its build are deleted; then the
installed tools run from the prefix alone: help and version, the Rexolite
example from share/doc/slabfit/examples, and slabplot's figures.

Run by CTest on slabplot's interpreter (its directory goes first on PATH, so
the installed slabplot finds a python3 with matplotlib there).
SLABFIT_SOURCE_DIR, SLABFIT_VERSION, SLABFIT_BIN (the build tree's slabfit,
for the reference result) and CMAKE_COMMAND come from CTest."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = ("slabfit", "slabsim", "slabconv", "slabplot")
JOBS = "6"


def env(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError("%s not set: run this test through ctest" % name)
    return value


def copy_source_tree(src, dst):
    """The files git would commit (tracked, plus untracked ones that are not
    ignored), so no build directory or environment comes along; a tree
    without git is copied whole but for those."""
    try:
        out = subprocess.run(["git", "-C", src, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
        names = [n.decode() for n in out.split(b"\0") if n]
    except (OSError, subprocess.CalledProcessError):
        shutil.copytree(src, dst, symlinks=True,
                        ignore=shutil.ignore_patterns(".git", ".venv", "build*", "__pycache__"))
        return
    for name in names:
        path = os.path.join(src, name)
        if not os.path.lexists(path):  # deleted in the working tree
            continue
        os.makedirs(os.path.dirname(os.path.join(dst, name)), exist_ok=True)
        shutil.copy2(path, os.path.join(dst, name), follow_symlinks=False)


def tracked_examples(src):
    """The example files the project ships: those git tracks (still present),
    or every file of examples/ outside a git checkout."""
    try:
        out = subprocess.run(["git", "-C", src, "-c", "core.quotePath=off", "ls-files", "--", "examples"],
                             capture_output=True, text=True, check=True).stdout
        return sorted(n for n in out.splitlines() if os.path.lexists(os.path.join(src, n)))
    except (OSError, subprocess.CalledProcessError):
        return sorted(os.path.relpath(os.path.join(d, f), src) for d, _, fs in os.walk(os.path.join(src, "examples"))
                      for f in fs)


def installed_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def is_png(path):
    with open(path, "rb") as fh:
        return fh.read(8) == b"\x89PNG\r\n\x1a\n"


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="slabfit-install-")
        cls.src = os.path.join(cls.tmp, "src")
        cls.build = os.path.join(cls.tmp, "build")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        log = os.path.join(cls.tmp, "build.log")
        cmake = env("CMAKE_COMMAND")
        copy_source_tree(env("SLABFIT_SOURCE_DIR"), cls.src)
        steps = [
            [cmake, "-S", cls.src, "-B", cls.build, "-DCMAKE_BUILD_TYPE=Release", "-DSLABFIT_GPU=emulation",
             "-DSLABFIT_TESTS=OFF"],
            [cmake, "--build", cls.build, "-j", JOBS],
            [cmake, "--install", cls.build, "--prefix", cls.prefix],
        ]
        try:
            for step in steps:
                with open(log, "a") as fh:
                    rc = subprocess.run(step, stdout=fh, stderr=subprocess.STDOUT).returncode
                if rc != 0:
                    with open(log) as fh:
                        tail = fh.read()[-4000:]
                    raise AssertionError("%s failed (status %d):\n%s" % (" ".join(step), rc, tail))
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        shutil.rmtree(cls.src)
        shutil.rmtree(cls.build)
        # What the installed tools see: the plotting interpreter first on
        # PATH, then the system; not the prefix's bin, nor any of the build
        # tree's variables.
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith(("SLAB", "PYTHON"))}
        cls.env["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), "/usr/bin", "/bin"])
        cls.env["MPLCONFIGDIR"] = os.path.join(cls.tmp, "mplconfig")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)

    def at(self, *parts):
        return os.path.join(self.prefix, *parts)

    def run_tool(self, exe, args, cwd=None, env=None):
        return subprocess.run([exe] + list(args), cwd=cwd or self.work, env=env or self.env, capture_output=True,
                              text=True)

    def copy_example(self, name):
        for f in os.listdir(self.at("share", "doc", "slabfit", "examples", name)):
            shutil.copy(self.at("share", "doc", "slabfit", "examples", name, f), self.work)

    def test_layout(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                self.assertTrue(os.access(self.at("bin", tool), os.X_OK))
                with open(self.at("share", "man", "man1", tool + ".1")) as fh:
                    page = fh.read()
                self.assertIn('.TH %s "1"' % tool.upper(), page)
                self.assertIn(".SH SYNOPSIS", page)
                # Examples to copy from, and a SEE ALSO of the other tools only.
                self.assertIn(".SH EXAMPLES", page)
                self.assertIn(tool + " ", page.split(".SH EXAMPLES", 1)[1].split(".SH", 1)[0])
                see_also = page.split(".SH \"SEE ALSO\"", 1)[1]
                self.assertNotIn(".BR %s (1)" % tool, see_also)
                for other in TOOLS:
                    if other != tool:
                        self.assertIn(".BR %s (1)" % other, see_also)
        doc = self.at("share", "doc", "slabfit")
        self.assertTrue(os.path.isfile(os.path.join(doc, "README.md")))
        src = env("SLABFIT_SOURCE_DIR")
        # The documents the README links to and their figures, beside it.
        docs = sorted(f for f in os.listdir(os.path.join(src, "docs")) if f.endswith((".png", ".md")))
        self.assertIn("reference.md", docs)
        self.assertEqual(sorted(os.listdir(os.path.join(doc, "docs"))), docs)
        # Every bundled example file, where the README's links expect it,
        # and nothing a run left beside them.
        self.assertEqual(installed_files(os.path.join(doc, "examples")),
                         [os.path.relpath(f, "examples") for f in tracked_examples(src)])

    def test_nothing_installed_names_the_source_or_build_tree(self):
        trees = [os.fsencode(self.src), os.fsencode(self.build)]
        for root, _, files in os.walk(self.prefix):
            for f in files:
                path = os.path.join(root, f)
                if os.path.islink(path):
                    data = os.fsencode(os.readlink(path))
                else:
                    with open(path, "rb") as fh:
                        data = fh.read()
                for tree in trees:
                    self.assertFalse(tree in data, "%s names %s" % (os.path.relpath(path, self.prefix), tree))

    def test_help_and_version_of_every_tool(self):
        for tool in TOOLS:
            with self.subTest(tool=tool):
                res = self.run_tool(self.at("bin", tool), ["--help"])
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertTrue(res.stdout.startswith("Usage: %s " % tool), res.stdout[:200])
                res = self.run_tool(self.at("bin", tool), ["--version"])
                self.assertEqual((res.returncode, res.stderr), (0, ""))
                self.assertEqual(res.stdout, "%s %s\n" % (tool, env("SLABFIT_VERSION")))

    def test_rexolite_example_and_its_figures(self):
        self.copy_example("rexolite")
        res = self.run_tool(self.at("bin", "slabfit"), ["rexolite.parm", "S21_re_im.txt"])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, "")
        with open(os.path.join(self.work, "eps_r.out")) as fh:
            installed = fh.read()
        # The same result as the build tree's program.
        ref = tempfile.mkdtemp(dir=self.tmp)
        for f in ("rexolite.parm", "S21_re_im.txt"):
            shutil.copy(os.path.join(self.work, f), ref)
        subprocess.run([env("SLABFIT_BIN"), "rexolite.parm", "S21_re_im.txt"], cwd=ref, capture_output=True,
                       check=True)
        with open(os.path.join(ref, "eps_r.out")) as fh:
            self.assertEqual(installed, fh.read())
        self.assertEqual(len(installed.splitlines()), 9)

        res = self.run_tool(self.at("bin", "slabplot"), ["-o", "rx", "rexolite.parm", "S21_re_im.txt"])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["rx_permittivity.png", "rx_s21.png"])
        for f in res.stdout.split():
            self.assertTrue(is_png(os.path.join(self.work, f)), f)

    def test_slabplot_finds_its_script_through_a_link_and_slabsim_on_path(self):
        self.copy_example("synthetic")
        eps = "plate_truth.eps"
        # A link to the launcher from elsewhere: the script and slabsim are
        # found from the launcher's real directory.
        os.makedirs(os.path.join(self.work, "links"))
        os.symlink(self.at("bin", "slabplot"), os.path.join(self.work, "links", "slabplot"))
        res = self.run_tool(os.path.join(self.work, "links", "slabplot"), ["-o", "a", "plate.parm", "plate_S21.txt", eps])
        self.assertEqual(res.returncode, 0, res.stderr)
        # A layout without slabsim beside the launcher: slabsim from PATH.
        alone = os.path.join(self.work, "alone")
        os.makedirs(os.path.join(alone, "bin"))
        shutil.copytree(self.at("share", "slabfit"), os.path.join(alone, "share", "slabfit"))
        shutil.copy(self.at("bin", "slabplot"), os.path.join(alone, "bin"))
        with_sim = dict(self.env, PATH=self.env["PATH"] + os.pathsep + self.at("bin"))
        res = self.run_tool(os.path.join(alone, "bin", "slabplot"), ["-o", "b", "plate.parm", "plate_S21.txt", eps],
                            env=with_sim)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout.split(), ["b_permittivity.png", "b_s21.png"])
        # ... and without it there either, the missing slabsim is named.
        res = self.run_tool(os.path.join(alone, "bin", "slabplot"), ["-o", "c", "plate.parm", "plate_S21.txt", eps])
        self.assertEqual(res.returncode, 1)
        self.assertIn("Unable to run slabsim ('slabsim')", res.stderr)

    def test_slabplot_says_what_to_install_without_matplotlib(self):
        bare = os.path.join(self.work, "bare")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", bare], check=True)
        no_mpl = dict(self.env, PATH=os.pathsep.join([os.path.join(bare, "bin"), "/usr/bin", "/bin"]))
        probe = subprocess.run(["python3", "-c", "import matplotlib"], env=no_mpl, capture_output=True)
        self.assertNotEqual(probe.returncode, 0, "the bare environment imports matplotlib")
        self.copy_example("synthetic")
        res = self.run_tool(self.at("bin", "slabplot"), ["plate.parm", "plate_S21.txt", "plate_truth.eps"], env=no_mpl)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(len(res.stderr.splitlines()), 1, res.stderr)
        self.assertIn("cannot import matplotlib", res.stderr)
        self.assertIn("apt-get install python3-matplotlib python3-numpy", res.stderr)
        self.assertEqual(res.stdout, "")
        # Help and version need neither.
        res = self.run_tool(self.at("bin", "slabplot"), ["--version"], env=no_mpl)
        self.assertEqual((res.returncode, res.stdout), (0, "slabplot %s\n" % env("SLABFIT_VERSION")))


class ExamplesRule(unittest.TestCase):
    """The examples' install rule alone, in a small project around a copy of
    examples/: a walkthrough run inside examples/ (its results written there
    before or after configuring) installs none of its files, in a git
    checkout and in an unpacked archive without git."""

    # What runs leave in the examples: results, a temporary output file,
    # figures, converted data, and (a checkout only) any other untracked file.
    BEFORE = ["thz/eps_r.out", "thz/h.txt", "thz/thz_permittivity.png", "thz/eps_r.out.tmp4242.0"]
    AFTER = ["thz/eps_r.csv", "thz_500um/d_sweep.csv", "thz_500um/thz500_s21.svg"]
    UNTRACKED = ["thz/notes.txt"]

    def install(self, git):
        src = env("SLABFIT_SOURCE_DIR")
        tracked = tracked_examples(src)
        tmp = tempfile.mkdtemp(prefix="slabfit-examples-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        proj, build, prefix = (os.path.join(tmp, d) for d in ("proj", "build", "prefix"))
        for rel in tracked:
            os.makedirs(os.path.dirname(os.path.join(proj, rel)), exist_ok=True)
            shutil.copy2(os.path.join(src, rel), os.path.join(proj, rel))
        with open(os.path.join(proj, "CMakeLists.txt"), "w") as fh:
            fh.write("cmake_minimum_required(VERSION 3.18)\nproject(examples_rule NONE)\n"
                     "set(SLABFIT_DOC_DIR doc)\ninclude(\"%s/cmake/install_examples.cmake\")\n" % src)
        if git:
            subprocess.run(["git", "init", "-q", proj], check=True)
            subprocess.run(["git", "-C", proj, "add", "--", *tracked], check=True)

        def touch(names):
            for rel in names:
                with open(os.path.join(proj, "examples", rel), "w") as fh:
                    fh.write("a run's output\n")

        touch(self.BEFORE + (self.UNTRACKED if git else []))
        cmake = env("CMAKE_COMMAND")
        subprocess.run([cmake, "-S", proj, "-B", build], check=True, capture_output=True)
        touch(self.AFTER)
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, capture_output=True)
        examples = os.path.join(prefix, "doc", "examples")
        self.assertEqual(installed_files(examples), [os.path.relpath(f, "examples") for f in tracked])
        self.assertTrue(os.access(os.path.join(examples, "synthetic", "make.sh"), os.X_OK))

    def test_a_checkout_installs_what_git_tracks(self):
        self.install(git=True)

    def test_an_archive_installs_all_but_what_runs_write(self):
        self.install(git=False)


if __name__ == "__main__":
    unittest.main()
