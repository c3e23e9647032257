#!/usr/bin/env bash
# The CUDA build, where a CUDA toolkit is installed: configures build-cuda
# with -DSLABFIT_GPU=cuda, builds it (the kernels by nvcc, the static CUDA
# runtime), runs the C++ test suite on it (CPU mode on the CUDA program; GPU
# mode on its emulation twin) and checks that the CUDA program's GPU mode fails
# cleanly on a machine without a GPU: the message that no CUDA device is
# available (the runtime refuses the measured data's page-locked buffer)
# and exit status 1.  Without nvcc it says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

nvcc="$(command -v nvcc || true)"
[ -n "$nvcc" ] || { [ -x /usr/local/cuda/bin/nvcc ] && nvcc=/usr/local/cuda/bin/nvcc; } || true
if [ -z "$nvcc" ]; then
  echo "test-cuda: skipped (no nvcc: no CUDA toolkit on this machine)"
  exit 0
fi

rm -rf build-cuda
cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=Release -DSLABFIT_GPU=cuda -DCMAKE_CUDA_COMPILER="$nvcc"
cmake --build build-cuda -j "$(nproc)"
# The C++ tests: the CUDA program's CPU mode and the emulation twin.  The
# Python-driven checks of the tools, the documents and the install (the
# *_test entries) ran on the portable build; they read the same host code
# here (the install test even builds a portable copy whatever this build
# is), so they would only repeat themselves.
(cd build-cuda && ctest --no-tests=error --output-on-failure -j "$(nproc)" -E '_test$')

# GPU mode of the CUDA program itself.
if command -v nvidia-smi >/dev/null && nvidia-smi -L >/dev/null 2>&1; then
  echo "test-cuda: a GPU is present; the no-GPU failure check does not apply"
  exit 0
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
printf 'gpu 1\nd 0.01\neps_real 2 4 5 0\neps_imag 0.01 0.1 3 1\nf 1e9 2e9 11\nband 1e9 2e9 3 0\niter 1\n' \
  > "$dir/p.parm"
for i in $(seq 11); do echo "0.5 -0.25"; done > "$dir/s.txt"
echo "kept" > "$dir/eps_r.out"
status=0
root="$(pwd)"
(cd "$dir" && "$root/build-cuda/slabfit" p.parm s.txt > out.txt 2> err.txt) || status=$?
want="No CUDA device is available."
if [ "$status" -ne 1 ] || ! printf '%s\n' "$want" | cmp -s - "$dir/err.txt" || [ -s "$dir/out.txt" ] ||
   ! printf 'kept\n' | cmp -s - "$dir/eps_r.out"; then
  echo "test-cuda: FAILED: 'gpu 1' without a GPU gave status $status and stderr:" >&2
  cat "$dir/err.txt" >&2
  exit 1
fi
echo "test-cuda: 'gpu 1' without a GPU fails cleanly (status 1, \"$want\")"
