#!/bin/sh
# Compares the fast path's lane functions of expf, sinf and cosf with this
# machine's C library on every one of the 2^32 float inputs, with every
# kernel set this processor runs and all hardware threads (about a minute
# and a half on 15 cores).  The test suite checks every 257th input; run this after touching
# src/backend/eps_fast_cexp.inc, or on a machine with another C library.
#   bash scripts/check-exp-lanes.sh [STRIDE]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CHECK_BUILD_DIR:-$root/build-check}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_GPU=emulation -DSLABFIT_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target exp_lanes_check >/dev/null
"$build/tests/exp_lanes_check" "${1:-1}"
