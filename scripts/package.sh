#!/usr/bin/env bash
# Builds the Debian package of slabfit from the portable Release build (CPU
# mode plus GPU mode on the host emulation, no tests) in build-deb/ and
# prints its path:
#   bash scripts/package.sh
#   sudo apt-get install ./build-deb/slabfit_*.deb
# SLABFIT_JOBS sets the parallel build jobs (default: every processor).
# The package's dependencies are found by dpkg-shlibdeps from what the
# programs link; python3 with matplotlib and numpy is recommended for
# slabplot.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build-deb
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DSLABFIT_GPU=emulation -DSLABFIT_TESTS=OFF >/dev/null
cmake --build build-deb -j "${SLABFIT_JOBS:-$(nproc)}"
(cd build-deb && cpack -G DEB >/dev/null)
ls "$PWD"/build-deb/slabfit_*.deb
