#!/usr/bin/env bash
# The package step of scripts/fresh-machine.sh, run as root in a fresh
# minimal Debian root beside slabfit_*.deb: that root has no build tools;
# the package is installed with apt-get, which also fetches its
# dependencies, and then used as a user would: the Rexolite example from
# /usr/share/doc/slabfit, slabplot's figures of it, the version, the manual
# pages.
set -euo pipefail
for tool in cc c++ g++ cmake make; do
  if command -v "$tool" >/dev/null; then
    echo "fresh-package-check: $tool is installed: not a fresh root" >&2
    exit 1
  fi
done
echo "fresh-package-check: apt-get install ./slabfit_*.deb"
apt-get -q update >/tmp/apt.log 2>&1 || { tail -n 20 /tmp/apt.log >&2; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./slabfit_*.deb >>/tmp/apt.log 2>&1 ||
  { tail -n 20 /tmp/apt.log >&2; exit 1; }
grep -E "^(Setting up|Unpacking) slabfit" /tmp/apt.log | tail -n 1
work=$(mktemp -d)
cp /usr/share/doc/slabfit/examples/rexolite/* "$work"/
cd "$work"
slabfit rexolite.parm S21_re_im.txt
echo "fresh-package-check: eps_r.out of the Rexolite example:"
cat eps_r.out
slabplot -o rexolite rexolite.parm S21_re_im.txt
for page in slabfit slabsim slabconv slabplot; do
  test -s "/usr/share/man/man1/$page.1"
done
slabfit --version
