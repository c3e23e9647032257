#!/bin/sh
# Builds slabfit and its benchmark in their own build directory and prints
# the table of the CPU searches measured side by side.
#   bash bench/run.sh                  portable build (the default binary)
#   BENCH_CMAKE_ARGS=-DSLABFIT_NATIVE=ON bash bench/run.sh
#                                      tuned for this machine's processor
#   BENCH_BASELINE=314beb4 bash bench/run.sh
#                                      also builds that commit (its sources,
#                                      this benchmark) in build-bench-base and
#                                      measures it by turns with this tree
# The build directory is build-bench (BENCH_BUILD_DIR overrides it).  GPU
# mode is measured on the host emulation of the GPU runtime (no machine here
# has a GPU); BENCH_CMAKE_ARGS=-DSLABFIT_GPU=cuda measures a real one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_TESTS=OFF -DSLABFIT_GPU=emulation ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target slabfit slabfit_bench >/dev/null
base_args=""
if [ -n "${BENCH_BASELINE:-}" ]; then
  # The baseline's own sources with this tree's benchmark, so that both
  # builds are measured by the same code.
  base_src=$build-base-src
  base_build=$build-base
  rm -rf "$base_src"
  mkdir -p "$base_src"
  git -C "$root" archive "$BENCH_BASELINE" | tar -x -C "$base_src"
  cp "$root/bench/slabfit_bench.cpp" "$base_src/bench/slabfit_bench.cpp"
  # shellcheck disable=SC2086
  cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_TESTS=OFF -DSLABFIT_TOOLS=OFF -DSLABFIT_GPU=emulation ${BENCH_CMAKE_ARGS:-} >/dev/null
  cmake --build "$base_build" -j "$(nproc)" --target slabfit slabfit_bench >/dev/null
  base_args="$base_build/slabfit $base_build/bench/slabfit_bench"
  echo "baseline: $BENCH_BASELINE ($(git -C "$root" rev-parse --short "$BENCH_BASELINE")); this tree: $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD || echo ' with changes')"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/slabfit-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) hardware threads ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
# shellcheck disable=SC2086
"$build/bench/slabfit_bench" "$build/slabfit" "$work" $base_args
