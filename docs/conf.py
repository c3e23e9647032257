"""The documentation site: Sphinx with MyST, built from the Markdown files
of docs/ (which read as they are on a repository page too) and, for the
Python API, from the package's docstrings.

`bash scripts/docs.sh` builds it into build-docs/html; the Python test
script builds it too, with every warning an error, so a broken link, a
missing anchor or a docstring autodoc cannot read fails the tests."""

import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The package's source, not an installed copy: the pages describe this
# checkout.  Its compiled core is not needed for the docstrings, so it is
# stood in for (autodoc_mock_imports) and the site builds without a compiler.
sys.path.insert(0, os.path.join(ROOT, "python"))

project = "slabfit"
author = "the slabfit developers"
copyright = "slabfit developers, MIT licence"
with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
    release = version = re.search(r"project\(slabfit VERSION ([0-9.]+)", f.read()).group(1)

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
root_doc = "index"
exclude_patterns = []

# Anchors as a repository page makes them from the headings, so one link
# ("reference.md#output-eps_rout") works on both.
myst_heading_anchors = 4
myst_enable_extensions = ["dollarmath"]

autodoc_mock_imports = ["slabfit._slabfit"]
autodoc_member_order = "bysource"
autodoc_typehints = "signature"

html_theme = "alabaster"
html_title = "slabfit " + release
html_static_path = []
# The keyword and message tables are wide: a wider page than the default.
html_theme_options = {"page_width": "1240px", "sidebar_width": "220px"}


def _drop_module_docstring(app, what, name, obj, options, lines):
    """The package's own docstring is an overview written for help() (its
    example is indented prose, not reStructuredText); python.md is that
    overview here, so the API page lists the members only."""
    if what == "module":
        lines.clear()


def setup(app):
    app.connect("autodoc-process-docstring", _drop_module_docstring)
