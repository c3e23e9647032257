#!/bin/sh
# Builds slabfit and its benchmark in their own build directory and prints
# the table of the CPU searches measured side by side.
#   bash bench/run.sh                  portable build (the default binary)
#   BENCH_CMAKE_ARGS=-DSLABFIT_NATIVE=ON bash bench/run.sh
#                                      tuned for this machine's processor
# The build directory is build-bench (BENCH_BUILD_DIR overrides it).  GPU
# mode is measured on the host emulation of the GPU runtime (no machine here
# has a GPU); BENCH_CMAKE_ARGS=-DSLABFIT_GPU=cuda measures a real one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_TESTS=OFF -DSLABFIT_GPU=emulation ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target slabfit slabfit_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/slabfit-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) hardware threads ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
"$build/bench/slabfit_bench" "$build/slabfit" "$work"
