#!/usr/bin/env bash
# Builds everything from scratch in build-test/ and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build-test
# The portable build, GPU mode on the host emulation; the CUDA build (when a
# toolkit is installed) follows in scripts/test-cuda.sh.
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DSLABFIT_GPU=emulation
cmake --build build-test -j "$(nproc)"
# From inside the build tree: ctest's --test-dir needs CMake 3.20, and an
# older ctest ignores it and finds no test; --no-tests=error fails then.
(cd build-test && ctest --no-tests=error --output-on-failure -j "$(nproc)")
bash scripts/test-distro-thrust.sh
bash scripts/test-python.sh
bash scripts/test-cuda.sh
bash scripts/test-reliability.sh
