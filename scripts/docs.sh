#!/usr/bin/env bash
# Builds the documentation site from docs/ (Sphinx with MyST; the Python
# API from the package's docstrings) into build-docs/html, with every
# warning an error: a broken link, an anchor no heading has, or a docstring
# that does not parse fails the build.  Open build-docs/html/index.html.
#
# Sphinx and MyST (docs/requirements.txt) come from PyPI into a virtual
# environment, build-docs/venv, made from the distribution's python3 (the
# python3-venv package: scripts/setup.sh installs it with the Python tools);
# DOCS_PYTHON=INTERPRETER builds with another environment's interpreter
# instead, installing the requirements there (scripts/test-python.sh passes
# its test environment's).  The compiled core is not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-docs
py=${DOCS_PYTHON:-}
if [ -z "$py" ]; then
  py=build-docs/venv/bin/python3
  [ -x "$py" ] || /usr/bin/python3 -m venv build-docs/venv
fi
if ! "$py" -c "import sphinx, myst_parser, numpy" 2>/dev/null; then
  echo "== pip install -r docs/requirements.txt (Sphinx, MyST)"
  if ! "$py" -m pip install --disable-pip-version-check -r docs/requirements.txt >build-docs/install.log 2>&1; then
    tail -n 30 build-docs/install.log >&2
    echo "docs: FAILED: pip install -r docs/requirements.txt (see build-docs/install.log)" >&2
    exit 1
  fi
fi
echo "== the documentation site (sphinx -W: warnings are errors)"
rm -rf build-docs/html build-docs/doctrees
SECONDS=0
# A fresh interpreter state per build: no byte code left in python/.
PYTHONDONTWRITEBYTECODE=1 "$py" -m sphinx -W --keep-going -q -b html -d build-docs/doctrees docs build-docs/html
echo "docs: build-docs/html/index.html (built in ${SECONDS} s)"
