#!/usr/bin/env bash
# Reliability checks: the whole test suite under AddressSanitizer (with leak
# detection) and UndefinedBehaviorSanitizer (halting at the first report),
# then a bounded libFuzzer run of each reader.
#   FUZZ_SECONDS  seconds per fuzz target (default 60; 0 skips fuzzing)
# A long run:  FUZZ_SECONDS=3600 bash scripts/test-reliability.sh
# (the fuzz targets change into a private directory, so every path given to
# them is absolute)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLABFIT_SANITIZE=ON -DSLABFIT_GPU=emulation >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ "$fuzz_seconds" -gt 0 ]; then
  if ! command -v clang++ >/dev/null; then
    echo "fuzzing skipped: clang++ not found" >&2
    exit 1
  fi
  echo "== fuzz build (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLABFIT_FUZZ=ON \
    -DSLABFIT_TESTS=OFF -DSLABFIT_GPU=emulation >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_params fuzz_data
  for t in params data; do
    corpus=$PWD/build-fuzz/corpus-$t
    mkdir -p "$corpus"
    cp -n fuzz/corpus/$t/* "$corpus"/ 2>/dev/null || true
    dict=()
    [ -f fuzz/$t.dict ] && dict=(-dict="$PWD/fuzz/$t.dict")
    artifacts=$PWD/build-fuzz/artifacts-$t
    rm -rf "$artifacts" && mkdir -p "$artifacts"
    echo "== fuzz_$t for ${fuzz_seconds}s"
    rc=0
    ./build-fuzz/fuzz/fuzz_$t "${dict[@]}" -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=20 \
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
