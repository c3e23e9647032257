#!/usr/bin/env bash
# Builds slabfit and fits the bundled Rexolite air-line measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target slabfit
out=build/example-rexolite
mkdir -p "$out"
cp examples/rexolite/rexolite.parm examples/rexolite/S21_re_im.txt "$out"/
(cd "$out" && ../slabfit rexolite.parm S21_re_im.txt)
echo "Result: $out/eps_r.out (one line per band node: eps' and -eps'')"
cat "$out/eps_r.out"
