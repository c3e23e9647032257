#!/usr/bin/env bash
# Installs what the companion tools need beyond the C++ build: a Python 3
# interpreter with matplotlib and numpy for slabplot.
#
# They go into a virtual environment at .venv/ in the repository (git-ignored),
# created from the distribution's python3 and filled from PyPI, so slabplot
# always runs the same interpreter whatever else is on PATH.  If PyPI cannot
# be reached, the distribution's python3-matplotlib is installed instead and
# the environment sees it through --system-site-packages.
# Safe to run again: an environment that already imports matplotlib is kept.
# Each step prints one line; the output of apt-get and pip is appended to
# .setup.log in the repository and its tail shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv
log="$PWD/.setup.log"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# quietly command...: the command's output into the log; its tail on failure.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    echo "setup-tools: FAILED: $*; the last lines of $log:" >&2
    tail -n 25 "$log" >&2
    return 1
  fi
}
apt_install() {
  quietly $SUDO apt-get update
  quietly env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$@"
}
have_plotting() { [ -x "$venv/bin/python3" ] && "$venv/bin/python3" -c "import matplotlib, numpy" 2>/dev/null; }
# The trace generator writes .thz files with the format community's own
# package (pydotthz, on h5py), and the tools' tests read them back.
have_thz() { "$venv/bin/python3" -c "import pydotthz, h5py" 2>/dev/null; }
install_thz() {
  have_thz && return 0
  echo "setup-tools: installing h5py and pydotthz into $venv"
  quietly "$venv/bin/python3" -m pip install --disable-pip-version-check "h5py>=3" "pydotthz>=1.1"
}

if have_plotting; then
  install_thz
  exit 0
fi

# The distribution's interpreter, not whichever python3 comes first on PATH:
# a per-user interpreter manager may be absent on the machine that runs CI.
py=/usr/bin/python3
if [ ! -x "$py" ]; then
  echo "setup-tools: installing python3"
  apt_install python3 python3-venv
fi
if ! "$py" -c "import venv, ensurepip" 2>/dev/null; then
  echo "setup-tools: installing python3-venv"
  apt_install python3-venv
fi

rm -rf "$venv"
echo "setup-tools: creating $venv with matplotlib and numpy"
quietly "$py" -m venv "$venv"
if ! "$venv/bin/python3" -m pip install --disable-pip-version-check "matplotlib>=3.5" "numpy>=1.22" \
  >>"$log" 2>&1; then
  echo "setup-tools: PyPI install failed; using the distribution's python3-matplotlib"
  apt_install python3-matplotlib python3-numpy
  rm -rf "$venv"
  "$py" -m venv --system-site-packages "$venv"
fi
if ! have_plotting; then
  echo "setup-tools: matplotlib cannot be imported from $venv" >&2
  exit 1
fi
"$venv/bin/python3" -c "import matplotlib; print('setup-tools: matplotlib', matplotlib.__version__)"
install_thz
