#!/usr/bin/env bash
# Regenerates plate_S21.txt: the model of plate.parm for the permittivity of
# plate_truth.eps (eps' 4.6 falling to 4.2, eps'' 0.090 falling to 0.062 at
# the band nodes 2, 6, 10, 14, 18 GHz), plus complex Gaussian noise of
# standard deviation 0.002 per component (seed 1).
#   bash examples/synthetic/make.sh [path/to/slabsim]
# (default: the source tree's build/slabsim, else slabsim on PATH, as
# installed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
slabsim=$here/../../build/slabsim
[ -x "$slabsim" ] || slabsim=slabsim
slabsim=${1:-$slabsim}
"$slabsim" --noise 0.002 --seed 1 "$here/plate.parm" "$here/plate_truth.eps" > "$here/plate_S21.txt"
echo "wrote $here/plate_S21.txt"
