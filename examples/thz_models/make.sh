#!/usr/bin/env bash
# Regenerates debye_H.txt and lorentz_H.txt: terahertz time-domain trace
# pairs of a 300 um slab from tools/thz_traces.py (its own slab physics,
# noise 1e-3 of the pulse, seed 1), converted by slabconv --tds into H (the
# sample's spectrum over the reference's; fitted with "air_ref 1"), and
# beside each its noise, debye_H.txt.sigma and lorentz_H.txt.sigma, from a
# dark trace (the beam blocked) that "weights 1" reads.  The zero padding
# of the transform spreads each independent frequency's noise over some 7
# grid points; so smooth a noise hides from the data's own second
# differences, and only the known noise judges the fit honestly.
#   Debye:   eps = 2.2 + 1.5 / (1 + j f / 0.5 THz)   (tau = 1/(2 pi 0.5 THz) = 318.3 fs)
#   Lorentz: eps = 3.0 + 0.3 f0^2 / (f0^2 - f^2 + j f gamma), f0 = 1 THz, gamma = 0.15 THz
#   bash examples/thz_models/make.sh [path/to/slabconv]
# Needs python3 with numpy (tools/setup-tools.sh makes such an environment).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
slabconv=$here/../../build/slabconv
[ -x "$slabconv" ] || slabconv=slabconv
slabconv=${1:-$slabconv}
# The conversion runs here, so that the side files name their data as
# they lie beside them; a relative path given is taken from where we were.
case $slabconv in /*) ;; */*) slabconv=$PWD/$slabconv ;; esac
py=$here/../../.venv/bin/python3
[ -x "$py" ] || py=python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$py" "$here/../../tools/thz_traces.py" --d 300e-6 --debye 2.2,1.5,0.5e12 --dark --out "$tmp/debye" > /dev/null
"$py" "$here/../../tools/thz_traces.py" --d 300e-6 --lorentz 3.0,0.3,1.0e12,0.15e12,0 --dark --out "$tmp/lorentz" > /dev/null
for m in debye lorentz; do
  (cd "$here" && "$slabconv" --tds "$tmp/$m/ref.txt" "$tmp/$m/sample.txt" "${m}_H.txt" --dark "$tmp/$m/dark.txt")
done
echo "wrote $here/debye_H.txt and $here/lorentz_H.txt, each with its .sigma"
