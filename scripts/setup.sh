#!/usr/bin/env bash
# Installs what building and testing slabfit needs, where it is missing:
# a C++17 compiler, CMake, GoogleTest, Google Benchmark, and Thrust's headers
# (from the CUDA toolkit when there is one, else the distribution's package).
# Safe to run again: it installs nothing that is already there.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -d /usr/include/benchmark ] || [ -d /usr/local/include/benchmark ] || need+=(libbenchmark-dev)
thrust=""
for d in /usr/local/cuda/include/cccl /usr/local/cuda/include /usr/include; do
  [ -f "$d/thrust/complex.h" ] && thrust="$d" && break
done
[ -n "$thrust" ] || have_pkg libthrust-dev || need+=(libthrust-dev)
if [ -n "${SLABFIT_SETUP_EXTRA:-}" ]; then
  # shellcheck disable=SC2206
  need+=(${SLABFIT_SETUP_EXTRA})
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ -f tools/setup-tools.sh ]; then
  bash tools/setup-tools.sh
fi
