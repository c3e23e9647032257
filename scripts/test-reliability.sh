#!/usr/bin/env bash
# Reliability checks: the whole test suite under AddressSanitizer (with leak
# detection) and UndefinedBehaviorSanitizer (halting at the first report),
# then a libFuzzer run of each reader.  Fuzzing is part of the evidence, so
# it is required: without clang's libFuzzer the script fails and says what
# to install (scripts/setup.sh installs it).
#   FUZZ_RUNS      inputs per fuzz target in the default run (default 50000):
#                  the seed corpus is replayed, then FUZZ_RUNS inputs follow
#                  from a fixed seed, so the run is the same every time and
#                  an unrelated change cannot fail on a new random finding
#   FUZZ_SECONDS   instead: a time-bounded run from a random seed, seconds
#                  per target; the long run is
#                  FUZZ_SECONDS=3600 bash scripts/test-reliability.sh
#   SLABFIT_SKIP_FUZZ=1  skips fuzzing (and says so)
# (the fuzz targets change into a private directory, so every path given to
# them is absolute)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_runs=${FUZZ_RUNS:-50000}
fuzz_seconds=${FUZZ_SECONDS:-}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "== sanitizer build (address, undefined)"
# (The benchmarks, which no test runs, are left out of this build.)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLABFIT_SANITIZE=ON -DSLABFIT_GPU=emulation \
  -DSLABFIT_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# The suite's C++ tests, each of which runs the code under the sanitizers.
# The Python-driven checks of the tools, the documents and the install (the
# *_test entries) run in the main suite; here they would mostly repeat
# their Python work, several times slower, while the programs they call are
# run under the sanitizers by the C++ tests of those programs.
# Left out as well: the statistical sweeps that refit the same code over
# many noise draws or every bundled example (interval coverage, pruning
# bounds on the examples, a thick stack's thickness sweep).  Smaller tests
# of the same functions run here; these only repeated them, 3 to 5 times
# slower: 50 s to nearly 3 minutes each, the whole tail of the pass.
heavy='^(Intervals\.CoverTheTruthAtAbout68PercentOfNodes|PrunedSearch\.BoundsHoldOnTheExamples'
heavy+='|ModelFit\.IntervalsAreCalibrated|Examples\.StackFilmOnSiliconGivesItsThicknessAndEpsBack'
heavy+='|Intervals\.HoldTheTruthUnderAStandingWaveTheModelLacks|Intervals\.RepeatedScansGiveTheNoiseWhereItIs)$'
(cd build-asan && ctest --no-tests=error --output-on-failure -j "$jobs" -E "_test\$|$heavy")

if [ "${SLABFIT_SKIP_FUZZ:-0}" = 1 ]; then
  echo "fuzzing skipped (SLABFIT_SKIP_FUZZ=1)"
else
  if ! command -v clang++ >/dev/null; then
    echo "test-reliability: FAILED: fuzzing needs clang++ with libFuzzer: run scripts/setup.sh" \
      "(or apt-get install clang libclang-rt-dev)" >&2
    exit 1
  fi
  probe=$(mktemp -d)
  printf '#include <stddef.h>\n#include <stdint.h>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    >"$probe/f.cpp"
  if ! clang++ -fsanitize=fuzzer,address "$probe/f.cpp" -o "$probe/f" >/dev/null 2>&1; then
    rm -rf "$probe"
    echo "test-reliability: FAILED: clang++ -fsanitize=fuzzer does not link: install clang's runtime" \
      "libraries (apt-get install libclang-rt-dev, or scripts/setup.sh)" >&2
    exit 1
  fi
  rm -rf "$probe"
  if [ -n "$fuzz_seconds" ]; then
    budget=(-max_total_time="$fuzz_seconds")
    what="for ${fuzz_seconds}s from a random seed"
  else
    budget=(-runs="$fuzz_runs" -seed=1)
    what="for $fuzz_runs inputs from seed 1"
  fi
  echo "== fuzz build (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLABFIT_FUZZ=ON \
    -DSLABFIT_TESTS=OFF -DSLABFIT_GPU=emulation >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_params fuzz_data fuzz_tds fuzz_table
  for t in params data tds table; do
    corpus=$PWD/build-fuzz/corpus-$t
    rm -rf "$corpus" && mkdir -p "$corpus"
    cp fuzz/corpus/$t/* "$corpus"/
    dict=()
    [ -f fuzz/$t.dict ] && dict=(-dict="$PWD/fuzz/$t.dict")
    artifacts=$PWD/build-fuzz/artifacts-$t
    rm -rf "$artifacts" && mkdir -p "$artifacts"
    echo "== fuzz_$t $what"
    rc=0
    ./build-fuzz/fuzz/fuzz_$t "${dict[@]}" "${budget[@]}" -max_len=4096 -timeout=20 \
      -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" >build-fuzz/fuzz_$t.log 2>&1 || rc=$?
    grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^Done" build-fuzz/fuzz_$t.log || true
    if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
      echo "fuzz_$t found a failure (status $rc):" >&2
      grep -E "ERROR|SUMMARY|==[0-9]+==" build-fuzz/fuzz_$t.log | head -n 20 >&2 || true
      ls -l "$artifacts" >&2
      exit 1
    fi
  done
fi
echo "reliability checks passed"
