#!/usr/bin/env bash
# The stack model's fixtures: NAME.S21 holds the data of a stack made by the
# independent transfer-matrix generator (tools/stack_tm.py, every echo
# included unless the case says otherwise) and NAME.truth the sample's eps on
# the data grid; tests/test_stack.cpp holds the same stacks as "layer" lines
# and evaluates slabfit's model against these files.  PYTHON: an
# interpreter with numpy (default: the repository's .venv).
set -euo pipefail
cd "$(dirname "$0")"
py=${PYTHON:-../../../.venv/bin/python3}
gen="$py ../../../tools/stack_tm.py"

# A quartz-like known layer whose eps(f) comes from a file (dispersive, lossy).
"$py" - <<'PY'
import numpy as np
f = np.linspace(0.1e12, 3e12, 30)
with open("quartz_eps.txt", "w") as fp:
    fp.write("# frequency_hz eps_real eps_loss\n")
    for v in f:
        fp.write("%.6e %.6f %.6f\n" % (v, 3.80 + 0.02 * v / 1e12, 0.002 + 0.004 * v / 1e12))
PY

# A film on a silicon substrate (THz), the film first.
$gen --f 0.2e12 2e12 46 --layer sample --layer 500e-6,11.7,0.003 --d 20e-6 --eps 4.5,0.05 \
  --out film_si.S21 --truth film_si.truth
# A liquid (Debye, water-like) between two windows of the file's eps(f).
$gen --f 0.2e12 2e12 46 --layer 1e-3,file=quartz_eps.txt --layer sample --layer 1e-3,file=quartz_eps.txt \
  --d 100e-6 --debye 4.9,74,8.3e-12 --out water_cell.S21 --truth water_cell.truth
# Three known layers around the sample, relative to the empty path.
$gen --f 0.2e12 2e12 46 --layer 200e-6,2.3,0.001 --layer 1e-3,file=quartz_eps.txt --layer sample \
  --layer 300e-6,6,0.4 --d 150e-6 --eps 3.1,0.2 --stack-ref 0 --out three_ref0.S21 --truth three_ref0.truth
# A thin conductive film on glass: phase far below a radian, echoes that barely decay.
$gen --f 0.2e12 2e12 46 --layer sample --layer 1e-3,4.5,0.05 --d 30e-9 --eps=-500,20000 \
  --out thin_metal.S21 --truth thin_metal.truth
# A 20 nm dielectric film on glass: the data differ from the bare
# substrate's by 1e-3 only, and that difference is the film.
$gen --f 0.2e12 2e12 46 --layer sample --layer 1e-3,4.5,0.05 --d 20e-9 --eps 12,0.5 \
  --out thin_dielectric.S21 --truth thin_dielectric.truth
# A sample behind a plate in a WR-90 guide (TE10), with a magnetic sample.
$gen --f 8.2e9 12.4e9 43 --layer 2e-3,2.1,0.002 --layer sample --d 3e-3 --eps 6,0.4 --mu 2,0.3 \
  --cutoff 6.557e9 --out guide_mu.S21 --truth guide_mu.truth
# A silicon substrate in a 20 ps window: the direct pass arrives 8 ps after
# the empty path, its first echo 23 ps later, so only the direct pass is in
# (echo count 0); the film's own echoes (0.3 ps) are all inside.
$gen --f 0.2e12 2e12 46 --layer sample --layer 1e-3,11.7,0.003 --d 50e-6 --eps 3,0.1 \
  --window 20e-12 --out window.S21 --truth window.truth
