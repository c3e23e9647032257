#!/usr/bin/env bash
# The Python package: installs it with `pip install .` into a fresh virtual
# environment (build isolation on, so scikit-build-core and nanobind come
# from PyPI as on a user's machine) and runs its tests against the program,
# the simulator and the converter of build-test/ (scripts/test.sh builds them);
# then builds the documentation site (scripts/docs.sh) there.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build-python/venv
[ -x build-test/slabfit ] && [ -x build-test/slabsim ] && [ -x build-test/slabconv ] ||
  { echo "test-python: FAILED: build-test/slabfit, slabsim or slabconv is missing: run scripts/test.sh" >&2; exit 1; }
rm -rf "$venv"
/usr/bin/python3 -m venv "$venv"
echo "== pip install . (the slabfit Python package)"
if ! "$venv/bin/python3" -m pip install --disable-pip-version-check ".[test]" -r docs/requirements.txt >build-python/install.log 2>&1; then
  tail -n 30 build-python/install.log >&2
  echo "test-python: FAILED: pip install . (see build-python/install.log)" >&2
  exit 1
fi
SLABFIT_BIN=$PWD/build-test/slabfit SLABSIM_BIN=$PWD/build-test/slabsim SLABCONV_BIN=$PWD/build-test/slabconv \
  "$venv/bin/python3" -m pytest -q -p no:cacheprovider python/tests
# The documentation site, in the same environment, broken links as errors.
DOCS_PYTHON=$venv/bin/python3 bash scripts/docs.sh
