#!/usr/bin/env bash
# Builds slabfit and fits the bundled Rexolite air-line measurement.  It
# installs only what the program needs (scripts/setup.sh --example) and
# configures its own build directory without the tests, the benchmark and
# the companion tools, so none of their dependencies is needed; the
# full set-up and build are scripts/test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --example
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DSLABFIT_TESTS=OFF -DSLABFIT_BENCH=OFF \
  -DSLABFIT_TOOLS=OFF >/dev/null
cmake --build build-example -j "$(nproc)" --target slabfit
out=build-example/example-rexolite
mkdir -p "$out"
cp examples/rexolite/rexolite.parm examples/rexolite/S21_re_im.txt "$out"/
(cd "$out" && ../slabfit rexolite.parm S21_re_im.txt)
echo "Result: $out/eps_r.out (one line per band node: eps' and -eps'')"
cat "$out/eps_r.out"
