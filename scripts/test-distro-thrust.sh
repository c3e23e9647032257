#!/usr/bin/env bash
# The portable build against the distribution's own Thrust, without any
# CUDA header: the guard that keeps slabfit building on a machine that has
# no CUDA toolkit.  The distribution's libthrust-dev package is unpacked
# into build-distro-thrust/ (so a machine with a toolkit, whose newer Thrust
# would hide the difference, still sees the old headers), slabfit and its
# tools are built against it with every CUDA search disabled, the build's
# compile commands are checked for any CUDA include directory, and the
# Rexolite example must give the same log and "eps_r.out", byte for byte,
# as the main test build (build-test/, which scripts/test.sh builds first).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD/build-distro-thrust
build=$top/build
pkg=$top/pkg
mkdir -p "$pkg"

fail() {
  echo "test-distro-thrust: FAILED: $*" >&2
  exit 1
}

# The package, downloaded once and kept between runs.
deb=$(ls "$pkg"/libthrust-dev_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # apt-get download runs as the invoking user; its sandbox user may not
  # write here, which apt reports as a warning and then works around.
  if ! (cd "$pkg" && apt-get download libthrust-dev) >"$top/download.log" 2>&1; then
    $SUDO apt-get update >>"$top/download.log" 2>&1 || true
    (cd "$pkg" && apt-get download libthrust-dev) >>"$top/download.log" 2>&1 ||
      fail "cannot download the libthrust-dev package (apt-get download libthrust-dev; see $top/download.log)"
  fi
  deb=$(ls "$pkg"/libthrust-dev_*.deb | head -n 1)
fi
rm -rf "$pkg/root"
dpkg -x "$deb" "$pkg/root"
inc=$pkg/root/usr/include
[ -f "$inc/thrust/complex.h" ] || fail "$deb holds no thrust/complex.h"
version=$(sed -n 's/^#define THRUST_VERSION \([0-9]*\).*/\1/p' "$inc/thrust/version.h")
echo "== portable build against the distribution's Thrust ($(basename "$deb"), THRUST_VERSION $version)"

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSLABFIT_GPU=emulation -DSLABFIT_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit=ON -DSLABFIT_THRUST_INCLUDE="$inc" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$top/configure.log" 2>&1 ||
  { tail -n 20 "$top/configure.log" >&2; fail "configure failed"; }
if grep -i -E -- '-I[^ ]*cuda|-isystem [^ ]*cuda' "$build/compile_commands.json" >/dev/null; then
  fail "a compile command names a CUDA include directory"
fi
cmake --build "$build" -j "$(nproc)" --target slabfit slabsim slabconv >"$top/build.log" 2>&1 ||
  { grep -m 20 -E 'error|Error' "$top/build.log" >&2; fail "the build needs more than the distribution's Thrust"; }

# The same bits as the main build: Thrust's complex arithmetic must not
# depend on which copy of it the build found.
[ -x build-test/slabfit ] || fail "build-test/slabfit is missing: run scripts/test.sh"
for b in main distro; do
  dir=$top/example-$b
  rm -rf "$dir" && mkdir -p "$dir"
  cp examples/rexolite/rexolite.parm examples/rexolite/S21_re_im.txt "$dir"/
  exe=$PWD/build-test/slabfit
  [ "$b" = distro ] && exe=$build/slabfit
  (cd "$dir" && "$exe" rexolite.parm S21_re_im.txt 2>log.txt) || fail "the $b build's example run failed"
done
cmp -s "$top/example-main/eps_r.out" "$top/example-distro/eps_r.out" ||
  fail "eps_r.out differs between the toolkit's and the distribution's Thrust"
cmp -s "$top/example-main/log.txt" "$top/example-distro/log.txt" ||
  fail "the log differs between the toolkit's and the distribution's Thrust"
echo "test-distro-thrust: built without CUDA headers; Rexolite result identical to the main build"
