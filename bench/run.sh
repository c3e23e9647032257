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
#   BENCH_TODAY=/path/to/slabfit bash bench/run.sh
#                                      also runs that program (e.g. the build
#                                      before the pruned search) on the
#                                      examples of the pruned-search table
#   BENCH_PRUNE_ONLY=1 bash bench/run.sh
#                                      only the pruned-search table: the
#                                      examples (Rexolite, FR-4 in WR-90, the
#                                      two THz sweeps) with "prune 0" and
#                                      pruned, on one thread and on all
# The build directory is build-bench (BENCH_BUILD_DIR overrides it).  GPU
# mode is measured on the host emulation of the GPU runtime (no machine here
# has a GPU); BENCH_CMAKE_ARGS=-DSLABFIT_GPU=cuda measures a real one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_TESTS=OFF -DSLABFIT_GPU=emulation ${BENCH_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target slabfit slabfit_bench slabsim slabconv >/dev/null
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
status=0
if [ -z "${BENCH_PRUNE_ONLY:-}" ]; then
  # shellcheck disable=SC2086
  "$build/bench/slabfit_bench" "$build/slabfit" "$work" $base_args || status=$?
  echo
fi
# The pruned search on the examples: each case a directory with p.parm and
# s.txt, the data made by this build's tools as the README shows.
ex=$root/examples
cases=$work/prune
mkdir -p "$cases/1_rexolite" "$cases/2_fr4_wr90" "$cases/3_thz_sweep" "$cases/4_thz500_sweep"
cp "$ex/rexolite/rexolite.parm" "$cases/1_rexolite/p.parm"
cp "$ex/rexolite/S21_re_im.txt" "$cases/1_rexolite/s.txt"
cp "$ex/touchstone/fr4_waveguide.parm" "$cases/2_fr4_wr90/p.parm"
"$build/slabconv" --thru "$ex/touchstone/AIR_d1_0_d2_0_delta_165.S2P" --thickness 0.002 --cutoff 6.557e9 \
  "$ex/touchstone/FR4_d1_82_d2_81_delta_2.S2P" "$cases/2_fr4_wr90/s.txt" >/dev/null
cp "$ex/thz/sweep.parm" "$cases/3_thz_sweep/p.parm"
"$build/slabsim" --noise 0.002 "$ex/thz/slab.parm" "$ex/thz/truth.eps" >"$cases/3_thz_sweep/s.txt"
cp "$ex/thz_500um/sweep.parm" "$cases/4_thz500_sweep/p.parm"
"$build/slabconv" --tds "$ex/thz_500um/reference.txt" "$ex/thz_500um/sample.txt" --time-unit um \
  --fmin 0.2e12 --fmax 1.5e12 "$cases/4_thz500_sweep/s.txt" >/dev/null
# shellcheck disable=SC2086
"$build/bench/slabfit_bench" --prune "$build/slabfit" "$cases" ${BENCH_TODAY:-} || status=$?
exit "$status"
