#!/usr/bin/env bash
# Regenerates the stack examples' data with the independent transfer-matrix
# generator (tools/stack_tm.py: characteristic matrices, every echo), plus
# complex Gaussian noise of 0.001 per component (seed 1):
#   film_S21.txt   a 12 um film (Debye: eps_inf 3.0, delta 0.6, tau 0.2 ps)
#                  on 500 um of silicon (eps 11.68 - 0.004j), relative to the
#                  bare substrate; its eps at the band nodes in film_truth.csv
#   cell_S21.txt   100 um of a polar liquid (Debye: eps_inf 4.0, delta 8,
#                  tau 1.5 ps) between two 1.5 mm fused-silica windows whose
#                  eps(f) is silica.txt, relative to the empty cell; its eps
#                  at the band nodes in cell_truth.csv
#   bash examples/stacks/make.sh [python-with-numpy]
# (default: the repository's .venv, else python3 on PATH).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
py=$here/../../.venv/bin/python3
[ -x "$py" ] || py=python3
py=${1:-$py}
gen="$py $here/../../tools/stack_tm.py"
cd "$here"

# Fused silica at THz: eps' 3.81 rising slowly, a loss rising with frequency.
"$py" - <<'PY'
with open("silica.txt", "w") as fp:
    fp.write("# frequency_hz eps_real eps_loss (fused silica, synthetic)\n")
    for k in range(0, 21):
        f = 0.1e12 + k * 0.1e12
        fp.write("%.4e %.5f %.5f\n" % (f, 3.810 + 0.010 * f / 1e12, 0.0015 + 0.006 * f / 1e12))
PY

$gen --f 0.2e12 2e12 91 --layer sample --layer 500e-6,11.68,0.004 --d 12e-6 --debye 3.0,0.6,0.2e-12 \
  --noise 0.001 --seed 1 --out film_S21.txt --truth film_truth.csv --band 0.2e12 2e12 7
$gen --f 0.2e12 1.5e12 66 --layer 1.5e-3,file=silica.txt --layer sample --layer 1.5e-3,file=silica.txt \
  --d 100e-6 --debye 4.0,8,1.5e-12 --noise 0.001 --seed 1 --out cell_S21.txt --truth cell_truth.csv \
  --band 0.2e12 1.5e12 11
echo "wrote $here/film_S21.txt $here/cell_S21.txt"
