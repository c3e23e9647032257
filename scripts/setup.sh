#!/usr/bin/env bash
# Installs what building and testing slabfit needs, where it is missing:
#   - a C++17 compiler, CMake and make; GoogleTest and Google Benchmark;
#   - Thrust's headers (the CUDA toolkit's when there is one, else the
#     distribution's package);
#   - Eigen's headers, for the small linear algebra of the intervals;
#   - clang with its libFuzzer runtime, for the fuzzing part of the tests;
#   - the HDF5 C library (libhdf5-dev), with which slabconv reads .thz files;
#   - help2man for the manual pages, and dpkg-dev's dpkg-shlibdeps and file,
#     with which cpack finds the Debian package's dependencies;
#   - strace, with which the tests deliver a signal at the output's sync;
#   - git, with which the install test makes a checkout of the examples
#     (only the files git tracks are installed from one);
#   - the Python headers (python3-dev) for the Python package, and a
#     Python 3 environment with matplotlib for slabplot
#     (tools/setup-tools.sh).
# With --example it installs only what building and running the program
# needs (the compiler, CMake, make, Thrust's and Eigen's headers), for the
# README's first command (scripts/example.sh); without it, everything the
# tests need as well (CI and scripts/test.sh).
# Works on Debian 12 and Ubuntu 22.04/24.04, as root or through sudo.
# Safe to run again, and silent when everything is there.  Each step prints
# one line; the package manager's own output goes to .setup.log in the
# repository, and its tail is shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") example_only=0 ;;
  --example) example_only=1 ;;
  *) echo "usage: scripts/setup.sh [--example]" >&2; exit 2 ;;
esac
log="$PWD/.setup.log"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# run_step "what" command...: one line, the command's output into the log.
run_step() {
  local what=$1
  shift
  echo "setup: $what"
  echo "== $what" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: FAILED: $what; the last lines of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
}

apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    run_step "updating the package lists" $SUDO apt-get update
    apt_updated=1
  fi
  run_step "installing $*" env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y \
    --no-install-recommends "$@"
}

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
: >"$log"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v g++ >/dev/null || need+=(g++)
thrust=""
for d in /usr/local/cuda/include/cccl /usr/local/cuda/include /usr/include; do
  [ -f "$d/thrust/complex.h" ] && thrust="$d" && break
done
[ -n "$thrust" ] || have_pkg libthrust-dev || need+=(libthrust-dev)
[ -f /usr/include/eigen3/Eigen/Dense ] || [ -f /usr/local/include/eigen3/Eigen/Dense ] ||
  need+=(libeigen3-dev)
if [ "$example_only" -eq 1 ]; then
  [ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"
  exit 0
fi
[ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -d /usr/include/benchmark ] || [ -d /usr/local/include/benchmark ] || need+=(libbenchmark-dev)
command -v clang++ >/dev/null || need+=(clang)
# The Python package's module is compiled against the distribution's
# interpreter's headers (python3-dev), which a minimal system does not have.
py_headers=""
[ -x /usr/bin/python3 ] &&
  py_headers=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])' 2>/dev/null || true)
[ -n "$py_headers" ] && [ -f "$py_headers/Python.h" ] || need+=(python3-dev)
# The HDF5 C library, with which slabconv reads .thz files.
[ -f /usr/include/hdf5/serial/hdf5.h ] || [ -f /usr/include/hdf5.h ] || need+=(libhdf5-dev)
command -v help2man >/dev/null || need+=(help2man)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v strace >/dev/null || need+=(strace)
command -v git >/dev/null || need+=(git)
if [ -n "${SLABFIT_SETUP_EXTRA:-}" ]; then
  # shellcheck disable=SC2206
  need+=(${SLABFIT_SETUP_EXTRA})
fi
[ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"

# libFuzzer is part of clang's runtime libraries, which some releases ship
# in a package of their own (libclang-rt-N-dev, or the libclang-rt-dev that
# depends on the default one) and leave out of a plain "clang" install.
fuzzer_links() {
  local dir
  dir=$(mktemp -d)
  printf '#include <stddef.h>\n#include <stdint.h>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    >"$dir/f.cpp"
  clang++ -fsanitize=fuzzer,address "$dir/f.cpp" -o "$dir/f" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}
if ! fuzzer_links; then
  major=$(clang++ -dumpversion | cut -d. -f1)
  rt=""
  for p in libclang-rt-dev "libclang-rt-$major-dev" "libclang-common-$major-dev"; do
    if [ "$apt_updated" -eq 0 ]; then
      run_step "updating the package lists" $SUDO apt-get update
      apt_updated=1
    fi
    if apt-cache show "$p" >/dev/null 2>&1 && ! have_pkg "$p"; then
      rt=$p
      break
    fi
  done
  [ -n "$rt" ] && apt_install "$rt"
  if ! fuzzer_links; then
    echo "setup: FAILED: clang++ -fsanitize=fuzzer does not link; install clang's runtime" \
      "libraries (libclang-rt-$major-dev)" >&2
    exit 1
  fi
fi

if [ -f tools/setup-tools.sh ]; then
  bash tools/setup-tools.sh
fi
